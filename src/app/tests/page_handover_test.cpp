/*
 * Checks what a page can learn from the host about executions sent earlier, and what waits in the
 * host while no page listens. Commands go through the real handler with a fake window and fake
 * responders, and spawned tasks are queued, so a test can look at the time between a command's
 * arrival and its work. The records are then read directly or through take_page_handover. That
 * command also delivers a waiting quit or download and makes its page the listening one, so the
 * order of calls matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "app/commands.h"
#include "app/page_handover.h"
#include "app/tests/fakes.h"
#include "app/tests/test_services.h"

namespace kestrova::app {
namespace {

using testing::FakeHost;
using testing::FakeResponder;
using Json = nlohmann::json;

const Json kRequest = Json::parse(R"({"host":"127.0.0.1","port":4002,"clientId":7,"account":null,"localAccountHash":"h",
  "intentId":"intent-1","executionSession":"regular","executionStrategyIds":[],"executionSymbols":[],"signedAuthorizations":[],
  "signedStrategies":[],"targets":[],"cashBufferPercent":1,"driftPercent":1,"maxSingleOrderNotional":1,
  "minimumRebalanceNotional":1,"limitPriceBandPercent":1,"childOrderIntervalSeconds":1,"fillTimeoutSeconds":null,
  "sessionSafetyBufferSeconds":1})");

// Changes a copy, so the shared template keeps its own intent id.
Json request_of(const std::string& intent_id) {
  Json request = kRequest;
  request["intentId"] = intent_id;
  return request;
}

// The dispatcher with the tasks it spawns held back until the test runs them, as when the shared
// runtime has not yet picked them up.
struct Dispatcher {
  Dispatcher()
      : tray(host, platform::Autostart(std::filesystem::temp_directory_path() / "kestrova-handover-test-autostart"),
             [] { return std::filesystem::path("/opt/kestrova/kestrova-desktop"); }),
        context{host, tray, [this](std::function<void()> task) { spawned.push_back(std::move(task)); },
                &test_services.services} {}

  // Returns the responder at once, although the answer may come only after run_spawned. Whether
  // the page is gone is set before the call, because the handler decides on it during the call.
  std::shared_ptr<FakeResponder> send(const std::string& command, Json args, bool gone = false) {
    auto responder = std::make_shared<FakeResponder>();
    responder->gone = gone;
    EXPECT_TRUE(invoke_handler(context, platform::Invocation{command, std::move(args), false, responder}));
    return responder;
  }
  // Takes the queue out before running it: a task that spawns another would otherwise change the
  // vector during the loop. Such new tasks wait for the next call.
  void run_spawned() {
    auto tasks = std::move(spawned);
    spawned.clear();
    for (auto& task : tasks) task();
  }
  PageHandover& handover() { return test_services.handover; }

  testing::TestServices test_services;
  FakeHost host;
  BackgroundTray tray;
  std::vector<std::function<void()>> spawned;
  // Declared last because it refers to the members above: they are built before it and destroyed
  // after it.
  CommandContext context;
};

TEST(PageHandover, AnExecutionIsRecordedWhenItArrivesBeforeAnyOfItRuns) {
  for (const std::string command : {"ibkr_execute_plan", "longbridge_execute_plan"}) {
    SCOPED_TRACE(command);
    Dispatcher d;
    auto responder = d.send(command, {{"request", request_of("intent-1")}, {"onProgress", "__CHANNEL__:1"}});
    // Nothing of the execution has run yet, and the host already says it received it.
    ASSERT_EQ(d.spawned.size(), 1u);
    EXPECT_EQ(responder->answers, 0);
    auto receipts = d.handover().receipts({"intent-1", "intent-2"});
    EXPECT_EQ(receipts.received, std::vector<std::string>{"intent-1"});
    EXPECT_EQ(receipts.not_received, std::vector<std::string>{"intent-2"});
    // Nothing has been forgotten yet, so a missing id is a definite "not received" and not
    // "unknown".
    EXPECT_TRUE(receipts.unknown.empty());
    d.run_spawned();
    EXPECT_EQ(responder->answers, 1);
  }
}

TEST(PageHandover, AnExecutionWhosePageIsGoneIsNeverStartedNorRecorded) {
  for (const std::string command : {"ibkr_execute_plan", "longbridge_execute_plan"}) {
    SCOPED_TRACE(command);
    Dispatcher d;
    auto responder = d.send(command, {{"request", request_of("intent-1")}, {"onProgress", "__CHANNEL__:1"}}, true);
    EXPECT_TRUE(d.spawned.empty());
    EXPECT_EQ(responder->error, std::string(kExecutionOfGonePage));
    // A refused execution reads the same as one that never arrived.
    EXPECT_EQ(d.handover().receipts({"intent-1"}).not_received, std::vector<std::string>{"intent-1"});
  }
}

TEST(PageHandover, ReadsAndOtherCommandsRecordNoExecution) {
  Dispatcher d;
  d.send("ibkr_reconcile_orders", {{"request", {{"host", "h"}, {"port", 1}, {"clientId", 1}, {"localAccountHash", "h"},
                                                 {"orders", Json::array()}, {"intentId", "intent-1"}}}});
  d.send("take_page_handover", {{"intentIds", {"intent-1"}}});
  // An execute call without a readable intent id is refused by its own body; nothing is recorded.
  d.send("ibkr_execute_plan", {{"request", {{"intentId", 7}}}, {"onProgress", "__CHANNEL__:1"}});
  d.run_spawned();
  // Also asks for "7" as text, which would show an id recorded by converting the number 7.
  EXPECT_EQ(d.handover().receipts({"intent-1", "7"}).not_received, (std::vector<std::string>{"intent-1", "7"}));
}

TEST(PageHandover, TheCommandAnswersReceiptsOfThisProcessAndHandsOverWhatWaitedOnce) {
  Dispatcher d;
  d.send("ibkr_execute_plan", {{"request", request_of("sent")}, {"onProgress", "__CHANNEL__:1"}});
  // While no page listens, a quit and a finished download wait for the next one.
  d.handover().quit_requested();
  const Json saved = {{"saved", true}, {"path", "/home/u/Downloads/report.json"}, {"error", nullptr}, {"reason", nullptr},
                      {"folder", "/home/u/Downloads"}};
  // True means that the download was kept for the next page; further down, with a page listening,
  // the same call returns false.
  EXPECT_TRUE(d.handover().keep_download(saved));
  EXPECT_FALSE(d.handover().page_listening());

  auto first = d.send("take_page_handover", {{"intentIds", {"sent", "never"}}});
  ASSERT_TRUE(first->result) << first->error.value_or("");
  // Compared as text, so the order of keys counts. Those inside the download are sorted, as
  // nlohmann::json keeps them by default.
  EXPECT_EQ(first->json_text,
            R"({"hostInstance":"test-host","receivedIntentIds":["sent"],"notReceivedIntentIds":["never"],"quitRequested":true,)"
            R"("download":{"error":null,"folder":"/home/u/Downloads","path":"/home/u/Downloads/report.json","reason":null,"saved":true}})");
  // The page listens now: a quit or a download goes to it as usual, and nothing waits.
  EXPECT_TRUE(d.handover().page_listening());
  d.handover().quit_requested();
  EXPECT_FALSE(d.handover().keep_download(saved));
  auto second = d.send("take_page_handover", {{"intentIds", Json::array()}});
  // The earlier quit was already handed over, and the one requested while the page listened was
  // not stored.
  EXPECT_EQ((*second->result)["quitRequested"], false);
  EXPECT_EQ((*second->result)["download"], nullptr);

  // Its page is gone (reloaded, or its web process ended): nobody listens until the next check-in.
  second->gone = true;
  // Marking the responder of the last check-in as gone is enough; the handover needs no separate
  // call to notice it.
  EXPECT_FALSE(d.handover().page_listening());
  d.handover().quit_requested();
  auto third = d.send("take_page_handover", {{"intentIds", Json::array()}});
  EXPECT_EQ((*third->result)["quitRequested"], true);
}

// The limit itself is allowed: 1000 ids pass and 1001 are refused. Repeated ids are not merged
// first, as the lists hold nothing but "x".
TEST(PageHandover, TooManyIntentsAreRefused) {
  Dispatcher d;
  auto refused = d.send("take_page_handover", {{"intentIds", std::vector<std::string>(kMaxAskedIntents + 1, "x")}});
  EXPECT_EQ(refused->error, "A page may ask about at most 1000 execution batches at once");
  // A refused call is no check-in.
  EXPECT_FALSE(d.handover().page_listening());
  auto taken = d.send("take_page_handover", {{"intentIds", std::vector<std::string>(kMaxAskedIntents, "x")}});
  EXPECT_TRUE(taken->result);
}

TEST(PageHandover, OnceItForgetsExecutionsItNeverSaysNotReceived) {
  PageHandover handover("h");
  // Fills the memory exactly to its limit, so nothing has been dropped and the next answer is
  // still definite.
  for (std::size_t i = 0; i < kRememberedExecutions; ++i) handover.execution_received("intent-" + std::to_string(i));
  EXPECT_EQ(handover.receipts({"other"}).not_received, std::vector<std::string>{"other"});
  // One more pushes out the oldest entry. From then on an id that is not found may be a forgotten
  // one, so both "other", which never arrived, and "intent-0", which did, become unknown.
  handover.execution_received("one more");
  auto receipts = handover.receipts({"one more", "other", "intent-0"});
  EXPECT_EQ(receipts.received, std::vector<std::string>{"one more"});
  EXPECT_TRUE(receipts.not_received.empty());
  EXPECT_EQ(receipts.unknown.size(), 2u);
}

TEST(PageHandover, EachProcessHasAnInstanceOfItsOwn) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string instance = PageHandover::new_host_instance();
    // Thirty-two hexadecimal digits have room for 128 bits.
    EXPECT_EQ(instance.size(), 32u);
    EXPECT_EQ(instance.find_first_not_of("0123456789abcdef"), std::string::npos) << instance;
    // The insertion reports false for a value seen before, so a repeat among the 50 fails here.
    EXPECT_TRUE(seen.insert(instance).second);
  }
}

// Only a text inside the request object counts. An id at the top level, a number, a request that
// is no object and arguments that are an array all give no id instead of an exception.
TEST(PageHandover, IntentIdsAreReadOnlyFromTheRequest) {
  EXPECT_EQ(execution_intent_id({{"request", {{"intentId", "a"}}}}), "a");
  EXPECT_EQ(execution_intent_id({{"intentId", "a"}}), std::nullopt);
  EXPECT_EQ(execution_intent_id({{"request", {{"intentId", 1}}}}), std::nullopt);
  EXPECT_EQ(execution_intent_id({{"request", "a"}}), std::nullopt);
  EXPECT_EQ(execution_intent_id(Json::array()), std::nullopt);
}

}  // namespace
}  // namespace kestrova::app
