#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/page_inbox.h"

namespace kestrova::platform {
namespace {

using namespace std::chrono_literals;
using Clock = PageInbox::Clock;

// What the relay reads from an answer: the number of the last message and the messages' texts.
struct Answer {
  std::uint64_t last = 0;
  std::vector<std::string> messages;
};

Answer read(const std::string& body) {
  const auto json = nlohmann::json::parse(body);
  return {json.at("last").get<std::uint64_t>(), json.at("messages").get<std::vector<std::string>>()};
}

// Everything waits until a request says it was taken: an answer that never reached the page comes
// again in the next, and what was taken never comes again.
TEST(PageInbox, AMessageIsSentAgainUntilTheRelaySaysItTookIt) {
  PageInbox inbox;
  EXPECT_FALSE(inbox.answer()) << "nothing waits";
  inbox.push("a");
  inbox.push("b", inbox.document());
  inbox.asked(0);
  const Answer first = read(*inbox.answer());
  EXPECT_EQ(first.messages, (std::vector<std::string>{"a", "b"}));
  // That answer was lost (its request ended with the network process, or the relay gave it up).
  inbox.push("c");
  EXPECT_EQ(inbox.asked(0), 2u) << "the two messages of the lost answer come again";
  const Answer again = read(*inbox.answer());
  EXPECT_EQ(again.messages, (std::vector<std::string>{"a", "b", "c"}));
  // Taken up to the first answer's last message: only what follows comes.
  EXPECT_EQ(inbox.asked(first.last), 1u);
  EXPECT_EQ(read(*inbox.answer()).messages, std::vector<std::string>{"c"});
  EXPECT_EQ(inbox.asked(again.last), 0u);
  EXPECT_FALSE(inbox.answer());
  EXPECT_EQ(inbox.waiting(), 0u);
  // Texts travel as JSON strings whatever they hold.
  inbox.push("{\"kind\":\"event\",\"payload\":\"\xe5\xbc\x95\\\"\"}");
  EXPECT_EQ(read(*inbox.answer()).messages, std::vector<std::string>{"{\"kind\":\"event\",\"payload\":\"\xe5\xbc\x95\\\"\"}"});
}

// What is addressed to a document that is gone never reaches the next one; events that the gone
// document did not confirm, handed to it or not, wait for the next.
TEST(PageInbox, ANewDocumentGetsNothingOfTheOneBefore) {
  PageInbox inbox;
  const auto first = inbox.document();
  inbox.push("answer for the first", first);
  inbox.push("event handed to the first");
  inbox.asked(0);
  ASSERT_TRUE(inbox.answer());
  inbox.push("event not handed yet");
  inbox.push("channel message for the first", first);
  inbox.new_document();
  EXPECT_NE(inbox.document(), first);
  EXPECT_FALSE(inbox.push("late answer for the first", first));
  inbox.push("answer for the second", inbox.document());
  EXPECT_EQ(inbox.asked(0), 0u) << "the new document's relay has taken nothing, and was handed nothing yet";
  EXPECT_EQ(read(*inbox.answer()).messages,
            (std::vector<std::string>{"event handed to the first", "event not handed yet", "answer for the second"}));
}

// One step of a liveness case: a message pushed, the relay's request (having taken everything so
// far, or nothing new), seconds of observations one second apart, the host not running for a while
// (the machine asleep, the event loop held up) and then one observation, or a new document.
struct Step {
  enum Kind { Push, TakeAll, AskWithoutTaking, Observe, Gap, NewDocument } kind;
  std::int64_t seconds = 0;
};

struct LivenessCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<std::int64_t> verdicts;  // the clock's seconds at which the page is found deaf
};

std::vector<Step> repeat(int times, const std::vector<Step>& steps) {
  std::vector<Step> out;
  for (int n = 0; n < times; ++n) out.insert(out.end(), steps.begin(), steps.end());
  return out;
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(PageInbox, APageIsDeafAfterTakingNothingForThirtySecondsOrNeverAskingForFortyFive) {
  const Step push{Step::Push}, take{Step::TakeAll}, ask{Step::AskWithoutTaking}, document{Step::NewDocument};
  const auto observe = [](std::int64_t seconds) { return Step{Step::Observe, seconds}; };
  const auto gap = [](std::int64_t seconds) { return Step{Step::Gap, seconds}; };
  const std::vector<LivenessCase> cases = {
      {"a page that takes what it is sent", join({{take}, repeat(600, {push, observe(1), take})}), {}},
      // A script that never returns: the relay never asks again.
      {"a page that stops asking", {take, push, observe(40)}, {30}},
      {"a page that stays deaf is reported again", {take, push, observe(65)}, {30, 60}},
      {"a page busy for 29 s at a time", join({{take}, repeat(5, {push, observe(29), take})}), {}},
      // The relay asks again and again, but its answers never reach it.
      {"requests that take nothing", join({{take, push}, repeat(8, {observe(5), ask})}), {30}},
      {"nothing to take while the page does not ask", {take, observe(3600), push, observe(40)}, {3630}},
      // A document's relay asks before any script of the page runs: one that has not asked within
      // 45 s of its load's start hangs as it loads (its web process stopped), whatever waits or not.
      {"the first document never asks", {observe(100)}, {45, 90}},
      {"a new document never asks, nothing waiting", {take, document, observe(50)}, {45}},
      {"a new document never asks, a message waiting", {take, document, push, observe(50)}, {45}},
      {"a document that asks at 44 s and then takes", {take, document, push, observe(44), take, observe(100)}, {}},
      {"a document that asks at 40 s and then takes nothing", {take, document, push, observe(40), ask, observe(40)}, {70}},
      {"a new document starts afresh", {take, push, observe(25), document, ask, observe(25)}, {}},
      {"a night asleep while a document loads", {take, document, observe(10), gap(8 * 3600), observe(40)},
       {8 * 3600 + 10 + 33}},
      // The count comes from the host's observations: a gap between two is time in which the host did
      // not run either, and counts for no more than one step, whatever the clock says.
      {"a night asleep with a message waiting", {take, push, observe(10), gap(8 * 3600), take, observe(60)}, {}},
      {"a page still deaf after the night", {take, push, observe(10), gap(8 * 3600), observe(30)}, {8 * 3600 + 28}},
      {"the host's own event loop held up for a minute", {take, push, observe(20), gap(60), observe(5), take, observe(30)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageInbox inbox;
    const Clock::time_point start = Clock::time_point{} + 1000h;
    std::int64_t now = 0;
    std::uint64_t pushed = 0;
    std::vector<std::int64_t> verdicts;
    const auto observe_at = [&](std::int64_t second) {
      now = second;
      if (inbox.deaf(start + std::chrono::seconds(now))) verdicts.push_back(now);
    };
    observe_at(0);
    for (const auto& step : c.steps) {
      switch (step.kind) {
        case Step::Push: inbox.push("m" + std::to_string(++pushed)); break;
        case Step::TakeAll:
          inbox.asked(pushed);
          EXPECT_FALSE(inbox.answer());
          break;
        case Step::AskWithoutTaking:
          inbox.asked(0);
          static_cast<void>(inbox.answer());
          break;
        case Step::Observe:
          for (std::int64_t n = 0; n < step.seconds; ++n) observe_at(now + 1);
          break;
        case Step::Gap: observe_at(now + step.seconds); break;
        case Step::NewDocument: inbox.new_document(); break;
      }
    }
    EXPECT_EQ(verdicts, c.verdicts);
  }
}

// Over random losses of answers, requests given up, reloads and messages for gone documents: each
// document takes what was meant for it in order and at most once, never what was addressed to
// another, and once its answers arrive it has taken every message addressed to it and every event
// sent while it was current; no event is lost, and one comes to a second document only when the
// document before never confirmed it. The seed is printed; KESTROVA_SEED repeats a run.
TEST(PageInbox, NothingIsLostOrTakenTwiceOverRandomLossesAndReloads) {
  const char* given = std::getenv("KESTROVA_SEED");
  const std::uint64_t seed = given ? std::strtoull(given, nullptr, 10) : std::random_device{}();
  std::cout << "seed " << seed << " (KESTROVA_SEED=" << seed << " repeats it)" << std::endl;
  for (int run = 0; run < 200; ++run) {
    std::mt19937_64 rng(seed + static_cast<std::uint64_t>(run));
    const auto chance = [&rng](int percent) { return static_cast<int>(rng() % 100) < percent; };
    PageInbox inbox;
    std::uint64_t taken = 0;       // the relay's count of the current document
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::vector<std::uint64_t>> received;  // document → ids in the order taken
    std::map<std::uint64_t, std::uint64_t> addressed_to;            // id → document (0: an event)
    std::map<std::uint64_t, std::uint64_t> pushed_while;            // id → the document current then
    std::map<std::uint64_t, std::set<std::uint64_t>> handed;         // id → the documents it was handed to
    std::map<std::uint64_t, std::uint64_t> number_of;                 // id → its number in the inbox
    std::uint64_t numbered = 0;
    std::set<std::uint64_t> confirmed;                                // ids a document said it had taken
    const auto ask = [&] {
      for (const auto& [id, number] : number_of)
        if (number <= taken) confirmed.insert(id);
      inbox.asked(taken);
    };
    const auto exchange = [&](bool lose) {
      ask();
      const auto body = inbox.answer();
      if (!body) return;
      const Answer answer = read(*body);
      for (const auto& text : answer.messages) handed[std::stoull(text)].insert(inbox.document());
      if (lose) return;
      for (const auto& text : answer.messages) received[inbox.document()].push_back(std::stoull(text));
      taken = answer.last;
    };
    for (int step = 0; step < 300; ++step) {
      const int what = static_cast<int>(rng() % 10);
      if (what < 4) {
        const std::uint64_t id = ++next_id;
        const std::uint64_t current = inbox.document();
        const std::uint64_t document = chance(50) ? PageInbox::kAnyDocument : current > 1 && chance(10) ? current - 1 : current;
        if (inbox.push(std::to_string(id), document)) {
          addressed_to[id] = document;
          pushed_while[id] = inbox.document();
          number_of[id] = ++numbered;
        } else {
          EXPECT_NE(document, inbox.document()) << "only a gone document's messages are refused";
        }
      } else if (what < 8) {
        exchange(chance(30));
      } else if (what < 9 && chance(30)) {
        inbox.new_document();
        taken = 0;
      } else {
        // The relay gave its request up: it asks again having taken nothing new.
        ask();
      }
    }
    exchange(false);
    exchange(false);
    EXPECT_EQ(inbox.waiting(), 0u);
    const std::uint64_t last_document = inbox.document();
    for (const auto& [document, ids] : received) {
      for (std::size_t n = 0; n < ids.size(); ++n) {
        if (n > 0) ASSERT_LT(ids[n - 1], ids[n]) << "in order, once; run " << run;
        const std::uint64_t to = addressed_to.at(ids[n]);
        ASSERT_TRUE(to == PageInbox::kAnyDocument || to == document) << "message " << ids[n] << " run " << run;
        ASSERT_LE(pushed_while.at(ids[n]), document) << "nothing from a later document; run " << run;
        if (to != PageInbox::kAnyDocument)
          ASSERT_EQ(handed.at(ids[n]), std::set<std::uint64_t>{document}) << "a message addressed to a document is its own; run " << run;
      }
    }
    // An event taken by more than one document was never confirmed by any but the last of them.
    std::map<std::uint64_t, std::vector<std::uint64_t>> taken_by;  // id → documents, in order
    for (const auto& [document, ids] : received)
      for (const auto id : ids) taken_by[id].push_back(document);
    for (const auto& [id, documents] : taken_by) {
      if (documents.size() < 2) continue;
      ASSERT_EQ(addressed_to.at(id), PageInbox::kAnyDocument) << "message " << id << " run " << run;
    }
    // No event is lost: each one was taken by the last document, or confirmed by the one that took it.
    const auto& took_last = received[last_document];
    for (const auto& [id, to] : addressed_to) {
      if (to != PageInbox::kAnyDocument) continue;
      const bool by_last = std::find(took_last.begin(), took_last.end(), id) != took_last.end();
      EXPECT_TRUE(by_last || confirmed.contains(id)) << "event " << id << " lost; run " << run;
    }
    const auto& last = received[last_document];
    for (const auto& [id, while_document] : pushed_while) {
      if (while_document != last_document) continue;
      EXPECT_TRUE(std::find(last.begin(), last.end(), id) != last.end()) << "message " << id << " lost; run " << run;
    }
  }
}

}  // namespace
}  // namespace kestrova::platform
