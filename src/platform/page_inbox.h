#pragma once
// What the host has sent the page, kept until the page's relay has taken it.
//
// The page's relay asks for the host's messages with one request at a time and says in each request
// the number of the last message it has taken. Every message stays here until a request says it was
// taken: an answer that never reached the page (its request ended with WebKit's network process, or
// the relay gave it up) is sent again in the answer to the next request, and none is lost or taken
// twice.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace kestrova::platform {

class PageInbox {
 public:
  // Events: for the current document, whichever it is.
  static constexpr std::uint64_t kAnyDocument = 0;

  // Queues `message` for `document`; false when that document is gone.
  bool push(std::string message, std::uint64_t document = kAnyDocument);
  // The relay asks for messages and has taken every one up to number `taken`. Returns how many of
  // the messages it was handed before it did not take (its last answer was lost): they come again.
  std::size_t asked(std::uint64_t taken);
  // The answer to the relay's request: {"last":N,"messages":[...]}, every message not yet taken, in
  // order, N the number of the last one; none while nothing waits.
  std::optional<std::string> answer();
  // The document that the page's calls come from now.
  std::uint64_t document() const { return document_; }
  // The view committed a new document, or lost its web process: what is addressed to the earlier
  // document is dropped, and so are the events it was handed (they were its own); events it was
  // not handed yet wait for the next one.
  void new_document();

  std::size_t waiting() const { return queue_.size(); }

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
};

}  // namespace kestrova::platform
