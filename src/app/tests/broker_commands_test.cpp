/*
 * Drives the broker commands through `invoke_handler`, with fakes in place of the brokers, and
 * checks the answer text, the progress messages and the calls that reached the fakes. `Harness`
 * joins the parts: a command does its broker work on a detached thread, calls a fake and ends in a
 * `RecordingResponder`, on which the test waits. Tests wait for the commands they start, because
 * those threads use the harness. The fakes queue on the real `FifoLock`, which is also tested on
 * its own for order, exclusion and waiters that give up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "app/commands.h"
#include "app/tests/fakes.h"
#include "app/tests/test_services.h"

namespace kestrova::app {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// One fixed instant for every record, so that answers can be compared with literal text.
records::Instant t0() { return records::Instant(std::chrono::seconds(1735828200)); }  // 2025-01-02T14:30:00Z

records::IbkrSnapshot ibkr_snapshot() {
  records::IbkrSnapshot s;
  s.brokerType = "ibkr";
  s.accountAlias = "IBKR Paper ...1234";
  s.accountEnvironment = "paper";
  s.netLiquidation = 1000;
  s.marketClock.serverTime = t0();
  s.fetchedAt = t0();
  return s;
}

// A channel that records what reached the page, and can stop accepting like a reloaded page.
class RecordingChannel : public platform::ChannelSender {
 public:
  // A page that is gone makes this throw rather than return false, so the sender has to cope with
  // an exception in the middle of an execution.
  bool send(std::string text) override {
    std::lock_guard lock(mutex);
    if (gone) throw std::runtime_error("page gone");
    messages.push_back(std::move(text));
    return true;
  }
  std::mutex mutex;
  std::vector<std::string> messages;
  bool gone = false;
};

// Turns either outcome into one string, "ok " plus JSON or "error: " plus text, so a test compares
// a single value. Every channel number leads to the same `channel_`.
class RecordingResponder : public platform::Responder {
 public:
  // Parsing and dumping again sorts the keys by name and drops spaces, so expected answers list
  // their keys alphabetically. The order a writer chose can be seen only in the channel messages,
  // which are kept raw.
  void resolve_json(std::string text) override { finish("ok " + nlohmann::json::parse(text).dump()); }
  void reject(std::string error) override { finish("error: " + error); }
  std::shared_ptr<platform::ChannelSender> channel(std::uint64_t) override { return channel_; }
  bool caller_gone() override { return gone; }
  void finish(std::string text) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(text));
    // Counted at the moment of the answer, this separates progress sent before the result from
    // progress that came late.
    messages_at_answer = channel_->messages.size();
    done.notify_all();
  }
  std::string wait() {
    std::unique_lock lock(mutex);
    // The limit turns a lost answer into a failed comparison with "no answer" instead of a hung
    // run. The answer is not taken out, so waiting twice gives the same text.
    done.wait_for(lock, 30s, [&] { return !answers.empty(); });
    return answers.empty() ? "no answer" : answers.front();
  }
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::string> answers;
  std::size_t messages_at_answer = 0;
  std::atomic<bool> gone{false};  // the page that made the call is gone
};

// Answers without a network. The test sets `error`, `crash`, `progress_count` and `hold_reads`
// before it starts a command; what changes while a command runs is guarded by `read_mutex`.
class FakeIbkr : public IbkrServices {
 public:
  std::expected<records::IbkrSnapshot, std::string> ibkr_snapshot_worker(const std::string& host, std::uint16_t port,
                                                                         std::int32_t client_id,
                                                                         const std::optional<std::string>& account,
                                                                         const std::vector<std::string>& symbols,
                                                                         const Abandoned& abandoned) override {
    if (hold_reads) {
      // Waits for the lock as the real worker does, and for the test to let it go.
      if (!read_lock.lock_unless(abandoned)) return std::unexpected(std::string(kReadOfGonePage));
      std::unique_lock lock(read_mutex);
      reads_holding += 1;
      read_turn.notify_all();
      // Waiting lets go of `read_mutex` but keeps `read_lock`, so the test can look at
      // `reads_holding` while other reads queue. `release_reads` stays true once set, and later
      // reads pass straight through.
      read_turn.wait(lock, [&] { return release_reads; });
      read_lock.unlock();
    }
    // The block above has ended and released `read_mutex`. It is not recursive, so locking it
    // again inside that block would deadlock.
    std::lock_guard lock(read_mutex);
    calls.push_back(host + ":" + std::to_string(port) + ":" + std::to_string(client_id) + ":" + account.value_or("-") + ":" +
                    std::to_string(symbols.size()));
    if (!error.empty()) return std::unexpected(error);
    return ibkr_snapshot();
  }
  // Progress goes out before the crash or the error, so a test can check that records already sent
  // survive a bad end.
  std::expected<records::IbkrExecutionResult, std::string> ibkr_execute_plan_worker(const records::IbkrExecutionRequest& request,
                                                                                    const ProgressChannel& progress) override {
    for (int i = 0; i < progress_count; ++i) {
      records::IbkrExecutionProgress p;
      p.intentId = request.intentId;
      p.childId = "c" + std::to_string(i);
      p.sequence = static_cast<std::uint64_t>(i);
      p.status = i == 0 ? "PendingSubmit" : "Submitted";
      p.at = t0();
      emit_child_progress(progress, p);
    }
    if (crash) throw std::runtime_error("session thread panicked");
    if (!error.empty()) return std::unexpected(error);
    records::IbkrExecutionResult result;
    result.intentId = request.intentId;
    result.status = "filled";
    result.message = "Paper rebalance completed";
    result.startedAt = result.completedAt = t0();
    return result;
  }
  std::expected<std::vector<records::IbkrReconciliationEvidence>, std::string> ibkr_reconcile_worker(
      const records::IbkrOrderReconciliationRequest& request, const Abandoned&) override {
    std::vector<records::IbkrReconciliationEvidence> evidence;
    // One piece of evidence for each order, in request order, so any reordering seen in an answer
    // would come from the command.
    for (const auto& order : request.orders) evidence.push_back({order.childId, order.orderId, "Unknown", 0, 0, std::nullopt, "none"});
    return evidence;
  }
  std::vector<std::string> calls;
  std::string error;
  int progress_count = 0;
  bool crash = false;
  // Snapshot reads hold `read_lock` until the test sets `release_reads`.
  bool hold_reads = false;
  FifoLock read_lock;
  std::mutex read_mutex;
  std::condition_variable read_turn;
  int reads_holding = 0;
  bool release_reads = false;
};

// Uses two locks. `lock` keeps whole operations apart, and `mutex` guards the session and the log
// for short moments. `execute_rebalance` and `reconcile_orders` take `lock` themselves; the other
// methods do not, since the commands hold it around them. `lock` comes first, and no method here
// asks for it while holding `mutex`.
class FakeLongbridge : public LongbridgeServices {
 public:
  FifoLock& operation_lock() override { return lock; }
  std::expected<LongbridgeOAuthConfig, std::string> build_oauth_config() override { return LongbridgeOAuthConfig{"client", "trade", "", "", ""}; }
  std::expected<std::optional<LongbridgeSession>, std::string> read_session() override {
    std::lock_guard guard(mutex);
    if (slot_broken) return std::unexpected(std::string("Longbridge in-memory session is unavailable"));
    return session;
  }
  std::expected<void, std::string> clear_session() override {
    std::lock_guard guard(mutex);
    if (slot_broken) return std::unexpected(std::string("Longbridge in-memory session is unavailable"));
    session.reset();
    log.push_back("clear");  // under the mutex already
    return {};
  }
  std::expected<LongbridgeSession, std::string> refresh_token(const LongbridgeOAuthConfig&, const LongbridgeSession& held) override {
    note("refresh");
    if (!refresh_error.empty()) return std::unexpected(refresh_error);
    // Hands back the session unchanged and leaves the slot alone, so a refresh shows only in the
    // log.
    return held;
  }
  std::expected<LongbridgeSession, std::string> authorize_loopback(const LongbridgeOAuthConfig&) override {
    note("sign-in");
    // The log entry comes before the sleep and `mutex` is taken after it, so a test can see that
    // the sign-in has begun while it is still running.
    if (sign_in_delay.count() > 0) std::this_thread::sleep_for(sign_in_delay);
    std::lock_guard guard(mutex);
    // The new session stays in the slot, so the next command finds it and refreshes instead of
    // signing in.
    session = LongbridgeSession{"access", "refresh", "Bearer", "trade", "acct-9876", 0};
    return *session;
  }
  std::expected<records::LongbridgeSnapshot, std::string> read_account_snapshot(const LongbridgeOAuthConfig&,
                                                                                const LongbridgeSession& s,
                                                                                const std::vector<std::string>& symbols) override {
    std::string joined;
    // Each symbol ends in a comma, so two symbols log as "read AAPL,MSFT," and an empty list as
    // "read " with nothing after it.
    for (const auto& symbol : symbols) joined += symbol + ",";
    note("read " + joined);
    records::LongbridgeSnapshot snapshot;
    snapshot.brokerType = "longbridge";
    // The account id must have at least four characters: with fewer, the subtraction wraps round
    // and `substr` throws. "acct-9876" ends the alias in "9876".
    snapshot.accountAlias = "Longbridge ·••" + s.accountId.substr(s.accountId.size() - 4);
    snapshot.marketClock.serverTime = t0();
    snapshot.fetchedAt = t0();
    return snapshot;
  }
  std::expected<records::LongbridgeExecutionResult, std::string> execute_rebalance(const records::IbkrExecutionRequest& request,
                                                                                   const ProgressChannel& progress) override {
    std::lock_guard guard(lock);
    records::LongbridgeExecutionProgress p;
    p.intentId = request.intentId;
    // The leading zeros show that the order id travels as text; as a number it would come out as
    // 42.
    p.orderId = "0042";
    p.at = t0();
    emit_longbridge_child_progress(progress, p);
    records::LongbridgeExecutionResult result;
    result.intentId = request.intentId;
    // A failed rebalance is still a result, not an error, so the command answers "ok" with this
    // status inside.
    result.status = "failed";
    result.message = "Longbridge positions do not match the frozen execution targets";
    result.startedAt = result.completedAt = t0();
    return result;
  }
  std::expected<std::vector<records::LongbridgeReconciliationEvidence>, std::string> reconcile_orders(
      const records::LongbridgeOrderReconciliationRequest& request, const Abandoned& abandoned) override {
    if (!lock.lock_unless(abandoned)) return std::unexpected(std::string(kReadOfGonePage));
    // `lock_unless` has already taken the lock, and the guard only releases it. Without
    // `adopt_lock` this thread would wait for a lock it holds itself.
    std::lock_guard guard(lock, std::adopt_lock);
    std::vector<records::LongbridgeReconciliationEvidence> evidence;
    for (const auto& order : request.orders)
      evidence.push_back({order.childId, order.orderId, "Filled", order.requestedQuantity, 1.5, t0(), "order_detail"});
    return evidence;
  }

  void note(std::string entry) {
    std::lock_guard guard(mutex);
    log.push_back(std::move(entry));
  }
  FifoLock lock;
  std::mutex mutex;
  std::optional<LongbridgeSession> session;
  bool slot_broken = false;
  std::string refresh_error;
  std::chrono::milliseconds sign_in_delay{0};
  std::vector<std::string> log;
};

// Serves the execution commands of both brokers. Its "intent-7" has to come back in the progress
// records.
const Json kRequest = Json::parse(R"({"host":"127.0.0.1","port":4002,"clientId":7,"localAccountHash":"h",
  "intentId":"intent-7","executionSession":"regular","executionStrategyIds":[],"executionSymbols":[],"signedAuthorizations":[],
  "signedStrategies":[],"targets":[],"cashBufferPercent":1,"driftPercent":1,"maxSingleOrderNotional":1,
  "minimumRebalanceNotional":1,"limitPriceBandPercent":1,"childOrderIntervalSeconds":1,"sessionSafetyBufferSeconds":1})");

struct Harness {
  Harness() {
    t.services.ibkr = &ibkr;
    t.services.longbridge = &longbridge;
    // Broker work runs on threads of its own, as on the blocking pool.
    t.services.run_blocking = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  }
  std::shared_ptr<RecordingResponder> start(const std::string& command, Json args) {
    auto responder = std::make_shared<RecordingResponder>();
    // The call hands the command over, and the answer arrives later through the responder; this
    // lets a test have several commands under way at once.
    EXPECT_TRUE(invoke_handler(context, platform::Invocation{command, std::move(args), false, responder}));
    return responder;
  }
  std::string call(const std::string& command, Json args) { return start(command, std::move(args))->wait(); }
  std::shared_ptr<RecordingResponder> start_gone(const std::string& command, Json args) {
    auto responder = std::make_shared<RecordingResponder>();
    // Set before the command starts, so the page counts as gone from the very first check.
    responder->gone = true;
    EXPECT_TRUE(invoke_handler(context, platform::Invocation{command, std::move(args), false, responder}));
    return responder;
  }

  // Members are built in this order and the later ones refer to the earlier: `tray` needs `t` and
  // `host`, and `context` needs both and `tray`. The constructor body fills in the services after
  // that, which works because `context` was given their address.
  testing::TestServices t;
  FakeIbkr ibkr;
  FakeLongbridge longbridge;
  testing::FakeHost host;
  BackgroundTray tray{host, platform::Autostart(t.app_data / "autostart"), [] { return std::filesystem::path("/x"); }};
  CommandContext context{host, tray, [](std::function<void()> task) { std::thread(std::move(task)).detach(); }, &t.services};
};

TEST(IbkrCommands, SnapshotIsWrittenWithTheIbkrWriter) {
  Harness h;
  const std::string answer =
      h.call("ibkr_read_snapshot", {{"host", "127.0.0.1"}, {"port", 4002}, {"clientId", 3}, {"quoteSymbols", {"SPY", "QQQ"}}});
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  const Json snapshot = Json::parse(answer.substr(3));
  EXPECT_EQ(snapshot["accountAlias"], "IBKR Paper ...1234");
  EXPECT_EQ(snapshot["marketClock"]["serverTime"], "2025-01-02T14:30:00Z");
  EXPECT_EQ(h.ibkr.calls, std::vector<std::string>{"127.0.0.1:4002:3:-:2"});
  // The worker's error has to reach the page word for word, with no prefix.
  h.ibkr.error = "IBKR snapshot failed after reconnect retry; first attempt: a; second attempt: b";
  EXPECT_EQ(h.call("ibkr_read_snapshot", {{"host", "h"}, {"port", 1}, {"clientId", 1}, {"account", "U1"}, {"quoteSymbols", Json::array()}}),
            "error: " + h.ibkr.error);
  // Bad arguments never reach the worker.
  h.ibkr.calls.clear();
  // 70000 is above 65535, the largest u16, and must be refused, not cut down to 4464.
  EXPECT_EQ(h.call("ibkr_read_snapshot", {{"host", "h"}, {"port", 70000}, {"clientId", 1}, {"quoteSymbols", Json::array()}}),
            "error: invalid args `port` for command `ibkr_read_snapshot`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(h.call("ibkr_read_snapshot", {{"host", "h"}, {"port", 1}, {"clientId", 1.5}, {"quoteSymbols", Json::array()}}),
            "error: invalid args `clientId` for command `ibkr_read_snapshot`: invalid type: floating point `1.5`, expected i32");
  EXPECT_TRUE(h.ibkr.calls.empty());
}

TEST(IbkrCommands, ProgressRecordsArriveInOrderBeforeTheResult) {
  Harness h;
  h.ibkr.progress_count = 3;
  auto responder = h.start("ibkr_execute_plan", {{"request", kRequest}, {"onProgress", "__CHANNEL__:5"}});
  const std::string answer = responder->wait();
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  EXPECT_EQ(Json::parse(answer.substr(3))["message"], "Paper rebalance completed");
  // Three messages by the time of the answer, not merely in the end: a result that overtook its
  // progress would fail here.
  ASSERT_EQ(responder->messages_at_answer, 3u);
  for (int i = 0; i < 3; ++i) {
    const Json record = Json::parse(responder->channel_->messages[static_cast<std::size_t>(i)]);
    EXPECT_EQ(record["childId"], "c" + std::to_string(i));
    EXPECT_EQ(record["intentId"], "intent-7");
  }
  // Compares the raw text, so it also fixes the order of the first fields: intent, child,
  // sequence, order id.
  EXPECT_TRUE(responder->channel_->messages[0].starts_with(R"({"intentId":"intent-7","childId":"c0","sequence":0,"orderId":0,)"));
}

// Two kinds of failure are told differently. An exception gets a fixed prefix before its text,
// while an error the worker returns is passed on as it stands.
TEST(IbkrCommands, AbnormalEndAndErrorTextAreTold) {
  Harness h;
  h.ibkr.progress_count = 1;
  h.ibkr.crash = true;
  auto crashed = h.start("ibkr_execute_plan", {{"request", kRequest}, {"onProgress", "__CHANNEL__:1"}});
  EXPECT_EQ(crashed->wait(), "error: IBKR execution worker failed: session thread panicked");
  EXPECT_EQ(crashed->channel_->messages.size(), 1u);
  h.ibkr.crash = false;
  h.ibkr.error = "Managed Gateway is read-only; order submission is disabled";
  EXPECT_EQ(h.call("ibkr_execute_plan", {{"request", kRequest}, {"onProgress", "__CHANNEL__:1"}}), "error: " + h.ibkr.error);
}

TEST(IbkrCommands, UndeliverableProgressIsDroppedAndTheExecutionGoesOn) {
  Harness h;
  h.ibkr.progress_count = 4;
  auto responder = std::make_shared<RecordingResponder>();
  // The channel has to fail from the first record, so the responder is prepared by hand instead of
  // through `start`. All four sends throw, and the answer must still be "ok".
  responder->channel_->gone = true;
  invoke_handler(h.context, platform::Invocation{"ibkr_execute_plan", {{"request", kRequest}, {"onProgress", "__CHANNEL__:2"}}, false, responder});
  EXPECT_TRUE(responder->wait().starts_with("ok "));
  EXPECT_TRUE(responder->channel_->messages.empty());
}

TEST(IbkrCommands, ReconciliationAnswersABareArrayInRequestOrder) {
  Harness h;
  // The second order is an array, not an object: its values are taken in field order as child "a",
  // order id null and quantity 2. Asking for "b" before "a" shows that the answer is not sorted.
  const Json request = Json::parse(R"({"host":"h","port":1,"clientId":1,"localAccountHash":"x",
    "orders":[{"childId":"b","orderId":9,"requestedQuantity":1},["a",null,2]]})");
  EXPECT_EQ(h.call("ibkr_reconcile_orders", {{"request", request}}),
            R"(ok [{"averageFillPrice":0.0,"childId":"b","completedAt":null,"evidence":"none","filledQuantity":0.0,"orderId":9,"status":"Unknown"},)"
            R"({"averageFillPrice":0.0,"childId":"a","completedAt":null,"evidence":"none","filledQuantity":0.0,"orderId":null,"status":"Unknown"}])");
  EXPECT_EQ(h.call("ibkr_reconcile_orders", {{"request", {{"host", "h"}}}}),
            "error: invalid args `request` for command `ibkr_reconcile_orders`: missing field `port`");
}

TEST(LongbridgeCommands, ReadSnapshotNeverSignsIn) {
  Harness h;
  EXPECT_EQ(h.call("longbridge_read_snapshot", {{"quoteSymbols", Json::array()}}), "error: Longbridge OAuth authorization is required");
  // An empty log proves that the command stopped before any broker call: without a session it
  // neither refreshes nor signs in.
  EXPECT_TRUE(h.longbridge.log.empty());
}

TEST(LongbridgeCommands, ConnectSignsInOnceAndNormalisesSymbols) {
  Harness h;
  // Symbols are trimmed and put in upper case, blanks are dropped, and repeats keep their first
  // place: these six come down to AAPL and MSFT.
  const std::string answer = h.call("longbridge_connect", {{"quoteSymbols", {" aapl", "MSFT ", "", "Aapl", "msft", "  "}}});
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  EXPECT_EQ(Json::parse(answer.substr(3))["accountAlias"], "Longbridge ·••9876");
  EXPECT_EQ(h.longbridge.log, (std::vector<std::string>{"sign-in", "read AAPL,MSFT,"}));
  h.longbridge.log.clear();
  EXPECT_TRUE(h.call("longbridge_read_snapshot", {{"quoteSymbols", Json::array()}}).starts_with("ok "));
  // The session kept by the sign-in is refreshed for the second command, with no new sign-in.
  EXPECT_EQ(h.longbridge.log, (std::vector<std::string>{"refresh", "read "}));
}

// The text of the refresh error decides what follows. A plain failure on connect, or differing
// permissions on a read, is reported and the session kept; only the demand for reauthorization
// makes connect clear the slot and sign in anew.
TEST(LongbridgeCommands, RefreshFailuresDecideBetweenSignInAndRefusal) {
  Harness h;
  h.longbridge.session = LongbridgeSession{"a", "r", "Bearer", "s", "acct-1111", 0};
  h.longbridge.refresh_error = "Longbridge OAuth token refresh failed";
  EXPECT_EQ(h.call("longbridge_connect", {{"quoteSymbols", Json::array()}}), "error: Longbridge OAuth token refresh failed");
  EXPECT_EQ(h.longbridge.log, std::vector<std::string>{"refresh"});
  EXPECT_TRUE(h.longbridge.session.has_value());

  h.longbridge.log.clear();
  h.longbridge.refresh_error = "Longbridge granted permissions differ from this build's approved trading scope: x";
  EXPECT_EQ(h.call("longbridge_read_snapshot", {{"quoteSymbols", Json::array()}}), "error: " + h.longbridge.refresh_error);
  EXPECT_TRUE(h.longbridge.session.has_value());

  h.longbridge.log.clear();
  h.longbridge.refresh_error = "Longbridge OAuth reauthorization is required";
  EXPECT_TRUE(h.call("longbridge_connect", {{"quoteSymbols", Json::array()}}).starts_with("ok "));
  // The order matters: the old session is cleared before the sign-in, since clearing afterwards
  // would throw away the new one.
  EXPECT_EQ(h.longbridge.log, (std::vector<std::string>{"refresh", "clear", "sign-in", "read "}));
}

TEST(LongbridgeCommands, ForgetEmptiesTheSlotAndABrokenSlotIsTold) {
  Harness h;
  h.longbridge.session = LongbridgeSession{"a", "r", "Bearer", "s", "acct-1111", 0};
  EXPECT_EQ(h.call("longbridge_forget_authorization", Json::object()), "ok null");
  EXPECT_EQ(h.call("longbridge_read_snapshot", {{"quoteSymbols", Json::array()}}), "error: Longbridge OAuth authorization is required");
  h.longbridge.slot_broken = true;
  // A slot that cannot be reached is an error of its own. Neither command may treat it as an empty
  // slot, which would mean "ok null" here and a new sign-in for connect.
  EXPECT_EQ(h.call("longbridge_forget_authorization", Json::object()), "error: Longbridge in-memory session is unavailable");
  EXPECT_EQ(h.call("longbridge_connect", {{"quoteSymbols", Json::array()}}), "error: Longbridge in-memory session is unavailable");
}

TEST(LongbridgeCommands, DisconnectWaitsForTheSignInInProgress) {
  Harness h;
  // Keeps the connect inside its operation long enough for the disconnect to arrive and queue
  // behind it.
  h.longbridge.sign_in_delay = 300ms;
  auto connect = h.start("longbridge_connect", {{"quoteSymbols", {"AAPL"}}});
  // Wait until the connect holds the lock (its sign-in has begun): up to 30 s on a busy machine.
  for (int i = 0; i < 30000; ++i) {
    {
      // Held only for the look at the log and released before the sleep, because the fake needs
      // the same mutex to write its entry.
      std::lock_guard guard(h.longbridge.mutex);
      if (!h.longbridge.log.empty()) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  auto disconnect = h.start("longbridge_disconnect", Json::object());
  EXPECT_EQ(disconnect->wait(), "ok null");
  {
    // The disconnect answered only after the sign-in and the account read had ended.
    std::lock_guard guard(h.longbridge.mutex);
    // A disconnect that had not waited would find only "sign-in" here. The log has no "clear"
    // either.
    EXPECT_EQ(h.longbridge.log, (std::vector<std::string>{"sign-in", "read AAPL,"}));
  }
  EXPECT_TRUE(connect->wait().starts_with("ok "));
  // Disconnecting keeps the authorization, unlike forgetting it: the next read works without a
  // sign-in.
  EXPECT_TRUE(h.call("longbridge_read_snapshot", {{"quoteSymbols", Json::array()}}).starts_with("ok "));
}

TEST(LongbridgeCommands, ExecuteAndReconcileUseTheLongbridgeWriters) {
  Harness h;
  auto responder = h.start("longbridge_execute_plan", {{"request", kRequest}, {"onProgress", "__CHANNEL__:3"}});
  const std::string answer = responder->wait();
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  EXPECT_EQ(Json::parse(answer.substr(3))["message"], "Longbridge positions do not match the frozen execution targets");
  ASSERT_EQ(responder->messages_at_answer, 1u);
  // The quotes are part of the check: the id must be written as a string with its zeros. The line
  // below makes sure that a field named `primaryExchange` is left out.
  EXPECT_NE(responder->channel_->messages[0].find(R"("orderId":"0042")"), std::string::npos);
  EXPECT_EQ(responder->channel_->messages[0].find("primaryExchange"), std::string::npos);
  EXPECT_EQ(h.call("longbridge_reconcile_orders",
                   {{"request", Json::parse(R"({"localAccountHash":"x","orders":[{"childId":"c","orderId":"77","requestedQuantity":3}]})")}}),
            R"(ok [{"averageFillPrice":1.5,"childId":"c","completedAt":"2025-01-02T14:30:00Z","evidence":"order_detail","filledQuantity":3.0,"orderId":"77","status":"Filled"}])");
  // Longbridge order ids are strings, so the number 77 is refused, whereas the IBKR request takes
  // its order id as a number.
  EXPECT_EQ(h.call("longbridge_reconcile_orders", {{"request", Json::parse(R"({"localAccountHash":"x","orders":[{"childId":"c","orderId":77,"requestedQuantity":3}]})")}}),
            "error: invalid args `request` for command `longbridge_reconcile_orders`: invalid type: integer `77`, expected a string");
}

TEST(LongbridgeCommands, QueuedOperationsAreServedInArrivalOrder) {
  FifoLock lock;
  std::vector<int> order;
  std::mutex order_mutex;
  // Held by the test so that every waiter has to queue. This is also the first request counted,
  // which is why waiter 0 may go on only at a count of 2.
  lock.lock();
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      std::lock_guard guard(lock);
      std::lock_guard record(order_mutex);
      order.push_back(i);
    });
    // Each waiter has asked for the lock before the next one starts.
    while (lock.requests() < static_cast<std::uint64_t>(i) + 2) std::this_thread::yield();
  }
  lock.unlock();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(FifoLock, AWaiterThatGivesUpPassesItsTurnAndTheOthersKeepTheirOrder) {
  FifoLock lock;
  std::vector<int> order;
  std::mutex order_mutex;
  std::atomic<bool> give_up{false};
  lock.lock();
  std::vector<std::thread> waiters;
  std::atomic<int> gave_up{0};
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      // Waiters 1 and 3 belong to a page that goes while they wait.
      const bool may_give_up = i == 1 || i == 3;
      // An empty function means the waiter never gives up. Waiters 1 and 3 return without the lock
      // and so must not unlock it.
      if (!lock.lock_unless(may_give_up ? std::function<bool()>([&] { return give_up.load(); }) : std::function<bool()>())) {
        gave_up += 1;
        return;
      }
      {
        std::lock_guard record(order_mutex);
        order.push_back(i);
      }
      lock.unlock();
    });
    while (lock.requests() < static_cast<std::uint64_t>(i) + 2) std::this_thread::yield();
  }
  give_up = true;
  // Both leave while the lock is still held; what ends their wait is the give-up, not the lock.
  while (gave_up.load() < 2) std::this_thread::sleep_for(5ms);
  lock.unlock();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<int>{0, 2, 4}));
  // The lock is free again.
  EXPECT_TRUE(lock.lock_unless([] { return false; }));
  lock.unlock();
}

// What must never happen, whatever waiters give up and when: two holders at once, or a waiter that
// stays served ahead of one that asked before it. The seed is printed; KESTROVA_SEED repeats a run.
TEST(FifoLock, RandomGiveUpsNeverBreakExclusionOrOrder) {
  const char* given = std::getenv("KESTROVA_SEED");
  const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::cout << "seed " << seed << " (KESTROVA_SEED=" << seed << " repeats it)" << std::endl;
  // The numbers are drawn on the test's own thread alone, so a seed repeats every choice. The
  // timing between threads can still differ from run to run.
  std::mt19937 random(seed);
  for (int round = 0; round < 20; ++round) {
    FifoLock lock;
    std::atomic<int> holders{0};
    std::atomic<bool> overlap{false};
    std::mutex served_mutex;
    std::vector<int> served;
    const int count = 8;
    std::vector<std::shared_ptr<std::atomic<bool>>> gone;
    std::vector<bool> may_give_up;
    for (int i = 0; i < count; ++i) {
      // Each flag sits behind a shared pointer because atomics cannot be moved when the vector
      // grows; the waiter's function keeps its own share of the flag.
      gone.push_back(std::make_shared<std::atomic<bool>>(false));
      may_give_up.push_back(random() % 3 == 0);
    }
    std::vector<int> hold_ms;
    for (int i = 0; i < count; ++i) hold_ms.push_back(static_cast<int>(random() % 4));
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        std::function<bool()> give_up;
        if (may_give_up[static_cast<std::size_t>(i)]) give_up = [flag = gone[static_cast<std::size_t>(i)]] { return flag->load(); };
        if (!lock.lock_unless(give_up)) return;
        // `fetch_add` gives the count from before, so anything but 0 means another thread is
        // inside the lock at this moment.
        if (holders.fetch_add(1) != 0) overlap = true;
        {
          std::lock_guard guard(served_mutex);
          served.push_back(i);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms[static_cast<std::size_t>(i)]));
        // Must come before the unlock. The next holder could otherwise still count this one and
        // report an overlap that never was.
        holders.fetch_sub(1);
        lock.unlock();
      });
      while (lock.requests() < static_cast<std::uint64_t>(i) + 1) std::this_thread::yield();
    }
    for (int i = 0; i < count; ++i) {
      // The flag may rise before, during or after the thread's turn, so a thread marked gone may
      // or may not have been served, and the checks below accept both.
      if (may_give_up[static_cast<std::size_t>(i)] && random() % 2 == 0) *gone[static_cast<std::size_t>(i)] = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3));
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(overlap.load()) << "seed " << seed;
    // Threads asked in the order of their numbers, so a sorted list means that nobody overtook.
    // Gaps are allowed: 0, 2, 5 passes and 0, 3, 2 fails.
    EXPECT_TRUE(std::is_sorted(served.begin(), served.end())) << "seed " << seed;
    // Everyone who never gave up was served.
    for (int i = 0; i < count; ++i) {
      if (!*gone[static_cast<std::size_t>(i)]) {
        EXPECT_NE(std::find(served.begin(), served.end(), i), served.end()) << i << " seed " << seed;
      }
    }
  }
}

TEST(LongbridgeCommands, ReadsOfAGonePageStopWaitingForTheLockAndReadNothing) {
  Harness h;
  h.longbridge.session = LongbridgeSession{"access", "refresh", "Bearer", "trade", "acct-9876", 0};
  // Taken by the test itself and kept until all four commands have answered, so none of them can
  // have ended by getting the lock.
  h.longbridge.lock.lock();  // an execution of the page before holds the lock
  const Json reconcile = {{"request", Json::parse(R"({"localAccountHash":"x","orders":[{"childId":"c","orderId":"77","requestedQuantity":3}]})")}};
  auto gone_read = h.start_gone("longbridge_read_snapshot", {{"quoteSymbols", {"AAPL"}}});
  auto gone_lookup = h.start_gone("longbridge_reconcile_orders", reconcile);
  auto gone_connect = h.start_gone("longbridge_connect", {{"quoteSymbols", {"AAPL"}}});
  auto gone_disconnect = h.start_gone("longbridge_disconnect", Json::object());
  // What ends their wait is their page being gone: the lock is still held.
  for (auto* gone : {&gone_read, &gone_lookup, &gone_connect, &gone_disconnect})
    EXPECT_EQ((*gone)->wait(), "error: " + std::string(kReadOfGonePage));
  // Counted by hand, the requests are the test's own, four from the gone page and this one, six in
  // all. Waiters that gave up stay in the count, so reaching 6 means that the live read is in the
  // queue.
  auto live = h.start("longbridge_read_snapshot", {{"quoteSymbols", {"MSFT"}}});
  while (h.longbridge.lock.requests() < 6) std::this_thread::yield();
  h.longbridge.lock.unlock();
  EXPECT_TRUE(live->wait().starts_with("ok ")) << live->wait();
  std::lock_guard guard(h.longbridge.mutex);
  // Only the live read left a trace. A sign-in, a clear or a read of AAPL here would mean that a
  // command of the gone page had gone on after giving up.
  EXPECT_EQ(h.longbridge.log, (std::vector<std::string>{"refresh", "read MSFT,"}));
}

TEST(IbkrCommands, QueuedReadsOfAGonePageAreSkippedAndTheNextPagesReadIsServed) {
  Harness h;
  h.ibkr.hold_reads = true;
  const Json read = {{"host", "127.0.0.1"}, {"port", 4002}, {"clientId", 3}, {"quoteSymbols", Json::array()}};
  // The gone page's first read holds the lock (talking to a silent peer); four more wait behind it.
  auto first = h.start("ibkr_read_snapshot", read);
  {
    std::unique_lock lock(h.ibkr.read_mutex);
    // Without this wait one of the later reads could get the lock first, and `first` would then be
    // queued instead of being the one in progress.
    h.ibkr.read_turn.wait(lock, [&] { return h.ibkr.reads_holding == 1; });
  }
  std::vector<std::shared_ptr<RecordingResponder>> queued;
  // With the first read this makes five requests, the number awaited before the page is marked as
  // gone.
  for (int i = 0; i < 4; ++i) queued.push_back(h.start("ibkr_read_snapshot", read));
  while (h.ibkr.read_lock.requests() < 5) std::this_thread::yield();
  // The page is gone: its queued reads stop waiting, the one in progress goes on to its own end.
  first->gone = true;
  for (auto& read_of_gone_page : queued) {
    read_of_gone_page->gone = true;
    // These answers come while `first` still holds the lock, so only the give-up can have ended
    // the waits.
    EXPECT_EQ(read_of_gone_page->wait(), "error: " + std::string(kReadOfGonePage));
  }
  // Its page is not gone, so it queues behind the read in progress as the sixth request and gets
  // the lock after it.
  auto next_page = h.start("ibkr_read_snapshot", read);
  while (h.ibkr.read_lock.requests() < 6) std::this_thread::yield();
  {
    // Changed under the mutex so that the waiting read cannot check the old value and then miss
    // the notification.
    std::lock_guard lock(h.ibkr.read_mutex);
    h.ibkr.release_reads = true;
  }
  h.ibkr.read_turn.notify_all();
  // Its page is gone, yet it answers "ok": the wait for the lock was over before the flag was set,
  // and the read runs to its end.
  EXPECT_TRUE(first->wait().starts_with("ok "));
  EXPECT_TRUE(next_page->wait().starts_with("ok "));
  std::lock_guard lock(h.ibkr.read_mutex);
  EXPECT_EQ(h.ibkr.calls.size(), 2u);  // the gone page's one read in progress and the next page's
}

}  // namespace
}  // namespace kestrova::app
