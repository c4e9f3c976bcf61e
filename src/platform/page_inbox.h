#pragma once
// What the host has sent the page, kept until the page's relay has taken it, and whether the page
// still takes it.
//
// The page's relay asks for the host's messages with one request at a time and says in each request
// the number of the last message it has taken. Every message stays here until a request says it was
// taken: an answer that never reached the page (its request ended with WebKit's network process, or
// the relay gave it up) is sent again in the answer to the next request, and none is lost or taken
// twice.
//
// A page that has something to take and takes nothing for `kDeafAfter` is deaf: a script that never
// returns holds the page's only thread, so its relay never asks again, or the relay's requests no
// longer reach the host (the relay gives a request up after 20 s, so one lost request alone does not
// make a page deaf). The schedule tick puts a message here every 15 s, so a deaf page is noticed
// within 15 s plus that bound even when nothing else is sent. Only time in which the page had
// something to take counts, and only time in which the host ran (see `kLongestStep`); a relay needs
// no timer of the page to take what comes (it asks again as soon as an answer arrives), so a hidden
// window, whose timers WebKit may slow, takes as fast as a shown one.
//
// A document whose relay has not asked once within `kFirstRequestWithin` of its load's start is
// deaf too, whether anything waits or not: its web process stopped or hangs before any script of
// the page ran (the relay asks before them), and nothing else would ever notice, since a page that
// never asks leaves its messages waiting without a request to answer.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace kestrova::platform {

class PageInbox {
 public:
  using Clock = std::chrono::steady_clock;
  // Events: for the current document, whichever it is.
  static constexpr std::uint64_t kAnyDocument = 0;
  // How long a page may have something waiting and take nothing. Far beyond what a busy page holds
  // its thread for (a large view drawn on a loaded machine: a few seconds), and far below the
  // minutes within which a due boundary must run.
  static constexpr std::chrono::seconds kDeafAfter{30};
  // The most that one observation counts. Observations come every second while the host's event
  // loop runs; a longer gap is time in which the host itself did not run (the machine asleep, the
  // process stopped, the event loop held up by the host's own work), when the page could not be
  // heard either, so it does not count against the page. The clock is the monotonic one, which
  // stands still while the machine sleeps; the cap keeps a night asleep from counting even under a
  // clock that counts it, so that a page is never taken for deaf just after the machine wakes: it
  // has a full `kDeafAfter` of the host's running time from then on to take what waits.
  static constexpr std::chrono::seconds kLongestStep{2};
  // How long a document may take from its load's start (a new document, or the end of the one
  // before) to its relay's first request. A page's load asks within a second or two; a loaded
  // machine starting a new web process takes several; this is far beyond both, and of the order of
  // `kDeafAfter`, so that a page that hangs as it loads is loaded again well before a due boundary
  // is missed by minutes.
  static constexpr std::chrono::seconds kFirstRequestWithin{45};

  // Queues `message` for `document`; false when that document is gone.
  bool push(std::string message, std::uint64_t document = kAnyDocument);
  // The relay asks for messages and has taken every one up to number `taken`; from the first
  // request of a document on, that document is expected to take what waits. Returns how many of the
  // messages it was handed before it did not take (its last answer was lost): they come again.
  std::size_t asked(std::uint64_t taken);
  // The answer to the relay's request: {"last":N,"messages":[...]}, every message not yet taken, in
  // order, N the number of the last one; none while nothing waits.
  std::optional<std::string> answer();
  // The document that the page's calls come from now.
  std::uint64_t document() const { return document_; }
  // The view committed a new document, or lost its web process: what is addressed to the earlier
  // document is dropped; every event it did not confirm (whether it was handed it or not) waits for
  // the next one. An event it took but had not confirmed yet when it ended comes again.
  void new_document();
  // Observes the page at `now`: true when it is deaf (then the count starts again, so a page that
  // stays deaf is reported again after another `kDeafAfter`, or `kFirstRequestWithin`).
  bool deaf(Clock::time_point now);
  // Whether the current document's relay has asked at all (a deaf page that never began to take).
  bool began() const { return heard_; }

  std::size_t waiting() const { return queue_.size(); }
  Clock::duration waited() const { return waited_; }

 private:
  struct Queued {
    std::uint64_t number;
    std::uint64_t document;
    std::string message;
    bool handed = false;  // in an answer the page has not confirmed yet
  };
  std::deque<Queued> queue_;
  std::uint64_t next_number_ = 1;
  std::uint64_t document_ = 1;
  bool heard_ = false;  // the current document's relay has asked
  Clock::duration waited_{};
  std::optional<Clock::time_point> observed_;
};

}  // namespace kestrova::platform
