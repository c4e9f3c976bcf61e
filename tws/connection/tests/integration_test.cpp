// The client against the fake TWS server over real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "tws/connection/client.h"
#include "tws/connection/tests/fake_tws_server.h"
#include "tws/connection/tests/test_support.h"

namespace kestrova::tws {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeTwsServer;
using testing::frames_with_id;
using testing::LogCapture;
using testing::request_bytes;

// Builds the script of one connection: the handshake reply, the frames sent after the client's
// start message, and the rules that answer later requests. An empty handshake object stands for
// the usual reply with version 222, so a test passes its own only to change the version, time or
// zone.
json session(json after_start = json::array(), json rules = json::array(), json handshake = json::object()) {
  if (handshake.empty()) handshake = {{"server_version", 222}, {"connection_time", "20240102 09:30:00 US/Eastern"}};
  return {{"handshake", handshake}, {"after_start", after_start}, {"on", rules}};
}

// The two frames a session cannot open without. Tests that need a handshake to fail or to carry
// extra frames build their own list instead.
json start_frames(int next_valid_id = 17, std::string accounts = "DU1,DU2") {
  return json::array({{{"send", {{"next_valid_id", next_valid_id}}}}, {{"send", {{"managed_accounts", accounts}}}}});
}

// The position in the list is the connection number that connection_events takes: entry 0 serves
// the first connection and entry 1 the one made after a drop.
json script(std::vector<json> connections) { return json{{"connections", connections}}; }

// A one-element braced list makes a copy of its element with some compilers and an array with
// others; lists given to the fake are made arrays here.
json as_list(json value) { return value.is_array() ? value : json::array({value}); }
// The kind is the request's wire id less 200: rule(49, ...) answers request_bytes(249, ...), and
// rule(9, ...) answers 209.
json rule(int kind, json reply) { return {{"kind", kind}, {"reply", as_list(reply)}}; }
json send(json frame) { return {{"send", frame}}; }
json proto(int kind, json body) { return {{"proto", kind}, {"body", as_list(body)}}; }
// The value is json rather than a number so that a rule can pass "$id". The routing tests rely on
// the fake putting the id of the request it answers in that place.
json varint(int n, json v) { return {{"n", n}, {"varint", v}}; }
json str(int n, std::string v) { return {{"n", n}, {"string", v}}; }
// The id is a number or "$id"; -1 makes a notice that belongs to no request or order.
json error_frame(json id, int code, std::string msg) { return {{"error", {{"id", id}, {"code", code}, {"msg", msg}}}}; }

// A wait that ran out, a response and a notice all give false, so a test can pass the result of
// subscription_next straight in without checking it first.
template <class E>
bool is_error(const std::optional<RoutedItem>& item) {
  return item && item->as_error() && item->as_error()->is<E>();
}
// Gives -100 for a wait that ran out, a notice or an error. No test expects that number, so such
// an item fails the comparison and shows up in its message.
int kind_of(const std::optional<RoutedItem>& item) {
  if (!item || !item->as_response()) return -100;
  return static_cast<int>(response_message_type(*item->as_response()));
}

// Records the delays it is asked for and returns at once.
struct RecordingSleeper {
  // Shared with the function that get() returns, so the delays stay readable whatever happens to
  // the connection's copy. There is no lock: tests read the vector after reconnect_with_backoff
  // has returned or after ConnectionReset has arrived, when the sleeps are over.
  std::shared_ptr<std::vector<std::chrono::milliseconds>> delays = std::make_shared<std::vector<std::chrono::milliseconds>>();
  ReconnectSleeper get() const {
    return [delays = delays](std::chrono::milliseconds d, const Interrupter&) {
      delays->push_back(d);
      return true;
    };
  }
};

TEST(IntegrationTest, HandshakeBytesStartApiAndSessionFacts) {
  FakeTwsServer fake(script({session(start_frames(17))}));
  auto client = tws_connect(fake.address(), 7);
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_EQ((*client)->server_version(), 222);
  EXPECT_EQ((*client)->next_order_id().load(), 17);
  EXPECT_EQ((*client)->client_id(), 7);
  ASSERT_TRUE((*client)->time_zone());
  EXPECT_EQ((*client)->time_zone()->name(), "US/Eastern");
  ASSERT_TRUE((*client)->connection_time());
  const auto info = (*client)->connection_time()->get_info();
  EXPECT_EQ(info.offset, -5h);
  EXPECT_EQ(date::format("%F %T", (*client)->connection_time()->get_local_time()), "2024-01-02 09:30:00");
  const auto events = fake.connection_events(0);
  // Guards the indexing below. Entry 0 is an earlier event of the same connection, so the
  // handshake is entry 1 and the first frame entry 2.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[1]["event"], "handshake");
  EXPECT_EQ(events[1]["hex"], "4150490000000009763231332e2e323235");
  EXPECT_EQ(events[2]["event"], "frame");
  // The first four bytes are the message id, high byte first: 0x10f is 271, the number other tests
  // look for when they check that a session was started.
  EXPECT_EQ(events[2]["hex"], "0000010f0807");  // StartApi for client id 7
}

TEST(IntegrationTest, HandshakeRefusals) {
  struct Case {
    json connection;
    std::string display_prefix;
  };
  // Each row is played by a fake of its own, so a refusal cannot affect the next row. The rows go
  // from a connection closed without a reply, through bad versions, zones and fields, to a frame
  // in the wrong form after a good reply.
  const std::vector<Case> cases = {
      {{{"handshake", {{"action", "close"}}}}, "connection rejected: server may be rejecting connections from this host: "},
      {session(start_frames(), json::array(), {{"server_version", 212}, {"connection_time", "20240102 09:30:00 UTC"}}),
       "server version 213 required, got 212: protobuf transport"},
      {session(start_frames(), json::array(), {{"server_version", 213}, {"connection_time", "20240102 09:30:00 Mars/Base"}}),
       "unrecognized IB Gateway timezone \"Mars/Base\""},
      {{{"refuse_client_ids", {7}}}, "connection rejected: [326] Unable to connect as the client id is already in use"},
      {{{"handshake", {{"raw_reply_fields", json::array()}}}}, "parse error: 0 -  - expected int and found end of message"},
      {{{"handshake", {{"raw_reply_fields", json::array({"222"})}}}},
       "parse error: 1 -  - expected string and found end of message"},
      {{{"handshake", {{"raw_reply_fields", json::array({"v222", "20240102 09:30:00 UTC"})}}}},
       "parse error: 1 - v222 - invalid digit found in string"},
      // NextValidId in text form during the handshake.
      {session(json::array({send({{"text", {9, 1, 17}}})})), "UnexpectedResponse: ResponseMessage"},
  };
  for (const auto& c : cases) {
    FakeTwsServer fake(script({c.connection}));
    auto client = tws_connect(fake.address(), 7);
    ASSERT_FALSE(client) << c.connection.dump();
    // Searching backwards from position 0 can match only at the start, so this compares a prefix
    // and leaves the rest of the text, such as a dumped message, open.
    EXPECT_EQ(client.error().display().rfind(c.display_prefix, 0), 0u) << client.error().display();
  }
  // Version 213 is the lowest accepted.
  FakeTwsServer fake(script({session(start_frames(), json::array(),
                                                {{"server_version", 213}, {"connection_time", "20240102 09:30:00 UTC"}})}));
  EXPECT_TRUE(tws_connect(fake.address(), 7));
}

TEST(IntegrationTest, HandshakeNoticesAndUnsolicitedFrames) {
  LogCapture log;
  // The order matters: the four extra frames come before the order id and the accounts, while the
  // handshake is still reading. Once it has both of those it is complete, and later frames would
  // take the normal route instead.
  const json after_start = json::array({
      send(error_frame(-1, 2104, "Market data farm connection is OK:usfarm")),
      send(error_frame(-1, 502, "Couldn't connect to TWS")),
      send(proto(6, json::array())),                 // an account value: dropped
      send(proto(10, as_list(varint(1, 5)))),        // contract data: not expected here
      send({{"next_valid_id", 17}}), send({{"managed_accounts", "DU1"}}),
  });
  FakeTwsServer fake(script({session(after_start)}));
  auto listeners = std::make_shared<NoticeListeners>();
  // Registered before the connection is opened, because the notices checked here are raised during
  // the handshake itself.
  auto listener = listeners->add_notice_listener();
  auto connection = TwsConnection::open_tws_connection(fake.address(), 7, listeners);
  ASSERT_TRUE(connection) << connection.error().display();
  EXPECT_EQ(listener.recv_timeout(1s)->code, 2104);
  EXPECT_EQ(listener.recv_timeout(1s)->code, 502);
  auto unsolicited = listener.recv_timeout(1s);
  ASSERT_TRUE(unsolicited);
  // The server sent no notice with this code; the client makes it from the contract data frame, so
  // that a listener learns of a frame the handshake could not place.
  EXPECT_EQ(unsolicited->code, -3);
  EXPECT_EQ(unsolicited->message, "unsolicited handshake frame with no typed variant: ContractData");
  // The handshake has ended by now, so a short wait is enough to show that the account value frame
  // raised no notice.
  EXPECT_EQ(listener.recv_timeout(10ms), std::nullopt);
  EXPECT_EQ(log.count("info", "[2104] "), 1);
  EXPECT_EQ(log.count("error", "Error during account info: [502] "), 1);
  EXPECT_EQ(log.count("warning", "unrouted handshake frame: ContractData"), 1);
  const auto metadata = (*connection)->connection_metadata();
  EXPECT_EQ(metadata.next_order_id, 17);
  EXPECT_EQ(metadata.managed_accounts, "DU1");
}

TEST(IntegrationTest, HandshakeRefusesASessionWithoutTheOrderIdAfter101Frames) {
  json after_start = json::array({send({{"managed_accounts", "DU1,DU2"}})});
  // The accounts frame counts as well: 1 + 100 = 101 frames without an order id. One frame fewer
  // would leave the client waiting for its time-out instead of refusing.
  for (int k = 0; k < 100; ++k) after_start.push_back(send(proto(6, json::array())));
  FakeTwsServer fake(script({session(after_start)}));
  ConnectionOptions options;
  // Long enough for the fake to send all its frames, yet it ends the wait with a different error
  // text if the client counts differently.
  options.handshake_frame_timeout = 5000ms;
  auto connection = TwsConnection::open_tws_connection(fake.address(), 7, nullptr, options);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().display(),
            "connection rejected: TWS/Gateway sent 101 other messages instead of the next valid order id");
}

TEST(IntegrationTest, ASilentServerFailsTheHandshakeInsteadOfHanging) {
  FakeTwsServer fake(script({{{"handshake", {{"action", "silent"}}}}}));
  ConnectionOptions options;
  // Far below the waits used elsewhere, so that the test is quick. The fake accepts the connection
  // and then says nothing, which leaves the time-out as the only way out.
  options.handshake_frame_timeout = 1500ms;
  auto client = tws_connect(fake.address(), 7, options);
  ASSERT_FALSE(client);
  const auto* io = client.error().get_if<TwsError::Io>();
  ASSERT_TRUE(io);
  EXPECT_EQ(io->error.kind, IoErrorKind::TimedOut);
}

TEST(IntegrationTest, NothingListeningIsAnIoError) {
  std::string address;
  {
    // The fake lives only for this block. Its destructor kills the process, which leaves a
    // well-formed address with a port that nothing listens on.
    FakeTwsServer fake(script({session()}));
    address = fake.address();
  }
  auto client = tws_connect(address, 7);
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().is<TwsError::Io>());
}

TEST(IntegrationTest, RoutesRequestOrderExecutionAndSharedResponses) {
  // Each rule sends its whole list for one request, in order. The expectations below follow that
  // order, because frames for one stream must come out as they went in.
  const json rules = json::array({
      rule(9, {send(proto(10, {varint(1, "$id")})), send(proto(52, {varint(1, "$id")}))}),
      rule(3, {send(proto(3, {varint(1, "$id")})), send(error_frame("$id", 2109, "order warning")),
               send(error_frame("$id", 201, "order rejected"))}),
      rule(7, {send(proto(11, {varint(1, "$id"), {{"n", 3}, {"message", {varint(1, 555), str(2, "E1")}}}})),
               send(proto(55, {varint(1, "$id")})),
               send(proto(59, {str(1, "E1"), {{"n", 2}, {"double", 1.25}}}))}),
      rule(49, {send({{"current_time", 1700000000}})}),
      rule(1, {send(error_frame("$id", 200, "No security definition has been found"))}),
      rule(17, {send(error_frame(-1, 2104, "Market data farm connection is OK:usfarm")),
                send(error_frame(-1, 1100, "Connectivity between IB and TWS has been lost.")),
                send({{"managed_accounts", "DU1"}})}),
  });
  // The next valid order id equals the first request id, so the two id spaces overlap on purpose.
  FakeTwsServer fake(script({session(start_frames(9000), rules)}));
  auto connected = tws_connect(fake.address(), 7);
  ASSERT_TRUE(connected) << connected.error().display();
  auto& client = **connected;
  auto& bus = client.message_bus();
  // Added before any request is sent, so that it is in place when the answer to the accounts
  // request brings the two global notices.
  auto listener = bus.add_bus_listener();

  // Order 9000: its status, a warning and an error with its id reach its stream only.
  auto order = client.send_order(9000, request_bytes(203, 9000));
  ASSERT_TRUE(order);
  // The 30 s here and below are upper limits for a busy machine; the call returns as soon as an
  // item is there.
  EXPECT_EQ(kind_of(order->subscription_next(30s)), 3);
  auto warning = order->subscription_next(30s);
  ASSERT_TRUE(warning && warning->as_notice());
  // Both messages have the same form on the wire and differ only in their code: 2109 arrives as a
  // notice and leaves the stream going, while 201 below arrives as an error.
  EXPECT_EQ(warning->as_notice()->code, 2109);
  auto rejection = order->subscription_next(30s);
  ASSERT_TRUE(is_error<TwsError::ServerNotice>(rejection));
  EXPECT_EQ(rejection->as_error()->get_if<TwsError::ServerNotice>()->notice.code, 201);

  // The first request id steps over the open order's id.
  const auto request_id = client.take_request_id();
  // Request ids start at 9000, but the order sent above still holds that number. Handing it out
  // again would leave two streams with one id, and a reply could not be told apart, so the next id
  // is 9001.
  EXPECT_EQ(request_id, 9001);
  auto contract = client.client_send_request(request_id, request_bytes(209, request_id));
  ASSERT_TRUE(contract);
  EXPECT_EQ(kind_of(contract->subscription_next(30s)), 10);
  EXPECT_EQ(kind_of(contract->subscription_next(30s)), 52);
  // Both contract replies have arrived by now, so one that had strayed to the order's stream would
  // already be waiting there.
  EXPECT_EQ(order->subscription_next(50ms), std::nullopt);

  // Executions by request id; the commission report follows its execution.
  const auto executions_id = client.take_request_id();
  auto executions = client.client_send_request(executions_id, request_bytes(207, executions_id));
  ASSERT_TRUE(executions);
  EXPECT_EQ(kind_of(executions->subscription_next(30s)), 11);
  EXPECT_EQ(kind_of(executions->subscription_next(30s)), 55);
  // The report names only the execution, E1, and carries no request id. It can reach this stream
  // only because the execution before it tied E1 to the request; in the other order there would be
  // nothing to go by.
  EXPECT_EQ(kind_of(executions->subscription_next(30s)), 59);

  // An error addressed to a request.
  const auto market_id = client.take_request_id();
  auto market = client.client_send_request(market_id, request_bytes(201, market_id));
  ASSERT_TRUE(market);
  EXPECT_TRUE(is_error<TwsError::ServerNotice>(market->subscription_next(30s)));

  // Shared channels, global notices to the listeners, a global error to the one-shot channels.
  auto time = bus.send_shared_request(OutgoingMessageId::RequestCurrentTime, request_bytes(249, 0));
  ASSERT_TRUE(time);
  EXPECT_EQ(kind_of(time->subscription_next(30s)), 49);
  auto accounts = bus.send_shared_request(OutgoingMessageId::RequestManagedAccounts, request_bytes(217, 0));
  ASSERT_TRUE(accounts);
  // The fake sends 2104 first, yet the first item here is 1100: a warning goes to the listeners
  // alone, while a global error also reaches a waiting shared channel. The channel survives it,
  // since the accounts still arrive next.
  EXPECT_TRUE(is_error<TwsError::ServerNotice>(accounts->subscription_next(30s)));  // 1100
  EXPECT_EQ(kind_of(accounts->subscription_next(30s)), 15);
  // The listener sees both global notices, in the order sent, and none of the errors that carried
  // a request or order id.
  EXPECT_EQ(listener.recv_timeout(30s)->code, 2104);
  EXPECT_EQ(listener.recv_timeout(30s)->code, 1100);
}

TEST(IntegrationTest, AFrameSplitAcrossTheReceiveTimeOutArrivesWhole) {
  // Pauses for 1.6 s in the middle of a frame, so that the client's receive time-out passes with
  // part of it read. Those bytes must be kept: dropping them would make the client take the rest
  // for a new frame. The whole frame behind it shows that the reading position is still right.
  const json split = {{"send_split", {{"current_time", 1700000000}}}, {"at", 6}, {"pause", 1.6}};
  FakeTwsServer fake(script({session(start_frames(), json::array({rule(49, {split, send({{"current_time", 1700000001}})})}))}));
  auto client = tws_connect(fake.address(), 7);
  ASSERT_TRUE(client);
  auto& bus = (*client)->message_bus();
  auto time = bus.send_shared_request(OutgoingMessageId::RequestCurrentTime, request_bytes(249, 0));
  ASSERT_TRUE(time);
  auto first = time->subscription_next(30s);
  auto second = time->subscription_next(30s);
  ASSERT_TRUE(first && first->as_response());
  ASSERT_TRUE(second && second->as_response());
  // Both bodies are intact: field 1 = 1700000000 and 1700000001.
  EXPECT_EQ(first->as_response()->raw_bytes, (Bytes{0x08, 0x80, 0xE2, 0xCF, 0xAA, 0x06}));
  // After the tag 0x08 the number comes in groups of seven bits, lowest first, so adding one
  // second changes only the first of them, 0x80 to 0x81.
  EXPECT_EQ(second->as_response()->raw_bytes, (Bytes{0x08, 0x81, 0xE2, 0xCF, 0xAA, 0x06}));
  EXPECT_TRUE(bus.is_bus_connected());
  // Connection 1 would be a reconnection. Without this check, a client that gave up the split
  // frame and connected again could go unnoticed.
  EXPECT_EQ(fake.connection_events(1).size(), 0u);  // no reconnection happened
}

TEST(IntegrationTest, ReconnectScheduleAndGivingUp) {
  FakeTwsServer fake(script({session(start_frames())}));
  RecordingSleeper sleeper;
  ConnectionOptions options;
  options.sleeper = sleeper.get();
  auto connection = TwsConnection::open_tws_connection(fake.address(), 7, nullptr, options);
  ASSERT_TRUE(connection);
  // Stopped only after the handshake, because reconnecting needs a connection that was once open.
  fake.stop();  // every attempt is now refused
  auto result = (*connection)->reconnect_with_backoff({});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<TwsError::ConnectionFailed>());
  std::vector<long long> seconds;
  for (auto d : *sleeper.delays) seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  std::vector<long long> expected = {1, 2, 3, 5, 8, 13, 21};
  // Fills the seven growing delays up to twenty with thirteen times 30, which also fixes the
  // default number of attempts at twenty, with one sleep for each.
  expected.resize(20, 30);
  EXPECT_EQ(seconds, expected);
  long long total = 0;
  for (auto s : seconds) total += s;
  // 1 + 2 + 3 + 5 + 8 + 13 + 21 = 53, and 13 * 30 = 390, so the client keeps trying for 443 s, not
  // counting the attempts themselves.
  EXPECT_EQ(total, 443);
}

TEST(IntegrationTest, NoReconnectAttemptsMeansFailureWithoutSleeping) {
  FakeTwsServer fake(script({session(start_frames())}));
  RecordingSleeper sleeper;
  ConnectionOptions options;
  options.sleeper = sleeper.get();
  // The fake is still running, so the failure comes from this limit and not from a refused
  // connection.
  options.max_reconnect_attempts = 0;
  auto connection = TwsConnection::open_tws_connection(fake.address(), 7, nullptr, options);
  ASSERT_TRUE(connection);
  auto result = (*connection)->reconnect_with_backoff({});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<TwsError::ConnectionFailed>());
  EXPECT_TRUE(sleeper.delays->empty());
}

TEST(IntegrationTest, ReconnectsAfterTheServerDropsTheConnection) {
  LogCapture log;
  // The first session closes the connection when it is asked for the current time, which lets the
  // test choose the moment of the drop. The second answers the same request normally.
  const json first = session(start_frames(1), json::array({rule(49, {{{"close", true}}})}));
  const json second = session(start_frames(50), json::array({rule(49, {send({{"current_time", 1700000000}})})}));
  FakeTwsServer fake(script({first, second}));
  RecordingSleeper sleeper;
  ConnectionOptions options;
  options.sleeper = sleeper.get();
  auto client = tws_connect(fake.address(), 7, options);
  ASSERT_TRUE(client);
  auto& bus = (*client)->message_bus();
  // No rule answers this request, so it is still open when the connection drops. It stands for the
  // streams with an id, and the time request below for the shared ones.
  auto request = (*client)->client_send_request(9000, request_bytes(209, 9000));
  ASSERT_TRUE(request);
  auto time = bus.send_shared_request(OutgoingMessageId::RequestCurrentTime, request_bytes(249, 0));
  ASSERT_TRUE(time);
  EXPECT_TRUE(is_error<TwsError::ConnectionReset>(request->subscription_next(30s)));
  EXPECT_TRUE(is_error<TwsError::ConnectionReset>(time->subscription_next(30s)));
  // One delay means that the first attempt succeeded. It can be read now because the streams get
  // their ConnectionReset only once the new session is there.
  ASSERT_EQ(sleeper.delays->size(), 1u);
  EXPECT_EQ(sleeper.delays->front(), 1s);
  // The new session works and began with a full handshake and StartApi.
  auto again = bus.send_shared_request(OutgoingMessageId::RequestCurrentTime, request_bytes(249, 0));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(kind_of(again->subscription_next(30s)), 49);
  const auto events = fake.connection_events(1);
  // The answer above proves that the fake has read the new request, so the handshake, the start
  // message and that request are already in its log.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[1]["event"], "handshake");
  EXPECT_EQ(events[2]["hex"], "0000010f0807");
  EXPECT_TRUE(bus.is_bus_connected());
  EXPECT_EQ(log.count("info", "successfully reconnected to TWS/Gateway"), 1);
}

TEST(IntegrationTest, ReconnectsWithTheRealOneSecondBackOff) {
  const json first = session(start_frames(1), json::array({rule(49, {{{"close", true}}})}));
  const json second = session(start_frames(50), json::array({rule(49, {send({{"current_time", 1700000000}})})}));
  FakeTwsServer fake(script({first, second}));
  // No sleeper is given, so the client's own one runs and the first back-off really takes a
  // second.
  auto client = tws_connect(fake.address(), 7);
  ASSERT_TRUE(client);
  auto& bus = (*client)->message_bus();
  auto time = bus.send_shared_request(OutgoingMessageId::RequestCurrentTime, request_bytes(249, 0));
  ASSERT_TRUE(time);
  EXPECT_TRUE(is_error<TwsError::ConnectionReset>(time->subscription_next(20s)));
  auto again = bus.send_shared_request(OutgoingMessageId::RequestCurrentTime, request_bytes(249, 0));
  ASSERT_TRUE(again);
  EXPECT_EQ(kind_of(again->subscription_next(30s)), 49);
}

TEST(IntegrationTest, ARequestDuringReconnectionIsRefusedAndNeverPrecedesTheNewHandshake) {
  const json first = session(start_frames(1), json::array({rule(49, {{{"close", true}}})}));
  const json second = session(start_frames(50), json::array({rule(49, {send({{"current_time", 1700000000}})})}));
  FakeTwsServer fake(script({first, second}));
  // The two promises hold the client still in its back-off: entered tells the test that the drop
  // was noticed, and release lets the reconnection go on. The requests in between therefore meet a
  // connection that is surely down.
  std::promise<void> entered, release;
  // Shared, because the sleeper keeps its own copy and a plain future cannot be copied.
  auto release_future = release.get_future().share();
  auto entered_flag = std::make_shared<std::atomic<bool>>(false);
  ConnectionOptions options;
  options.sleeper = [&, release_future, entered_flag](std::chrono::milliseconds, const Interrupter&) {
    // A further attempt would call the sleeper again, and setting a promise twice throws, so only
    // the first call sets it.
    if (!entered_flag->exchange(true)) entered.set_value();
    release_future.wait();
    return true;
  };
  auto client = tws_connect(fake.address(), 7, options);
  ASSERT_TRUE(client);
  auto& bus = (*client)->message_bus();
  auto time = bus.send_shared_request(OutgoingMessageId::RequestCurrentTime, request_bytes(249, 0));
  ASSERT_TRUE(time);
  ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(bus.is_bus_connected());
  auto during = (*client)->client_send_request(9000, request_bytes(209, 9000));
  ASSERT_FALSE(during);
  const auto* io = during.error().get_if<TwsError::Io>();
  ASSERT_TRUE(io);
  // The request fails at once instead of waiting in a queue, so the caller knows that it was not
  // sent and can send it again later.
  EXPECT_EQ(io->error.kind, IoErrorKind::NotConnected);
  EXPECT_FALSE(bus.bus_send_message(request_bytes(262, 1)));
  // Until this line the reconnection is blocked inside the sleeper, and the waits below could not
  // end.
  release.set_value();
  EXPECT_TRUE(is_error<TwsError::ConnectionReset>(time->subscription_next(20s)));
  auto after = bus.send_shared_request(OutgoingMessageId::RequestCurrentTime, request_bytes(249, 0));
  ASSERT_TRUE(after);
  EXPECT_EQ(kind_of(after->subscription_next(30s)), 49);
  // On the new connection: handshake, StartApi, then only the request sent after it.
  const auto events = fake.connection_events(1);
  // Keeps only the handshake and the frame ids, as other events do not matter for the order.
  std::vector<std::string> sequence;
  for (const auto& e : events) {
    if (e["event"] == "handshake") sequence.push_back("handshake");
    if (e["event"] == "frame") sequence.push_back(std::to_string(e["id"].get<int>()));
  }
  // Neither 209 nor 262 appears: the two messages refused during the back-off were not kept and
  // sent later. A frame ahead of the handshake would show up first in this list.
  EXPECT_EQ(sequence, (std::vector<std::string>{"handshake", "271", "249"}));
}

TEST(IntegrationTest, ShutdownDuringBackOffEndsTheSleep) {
  const json first = session(start_frames(1), json::array({rule(49, {{{"close", true}}})}));
  // One session is enough, as shutdown ends the back-off before a second connection is tried.
  FakeTwsServer fake(script({first}));
  auto entered = std::make_shared<std::promise<void>>();
  ConnectionOptions options;
  // A sleep that only shutdown can end: if shutdown did not wake it, this test would hang.
  options.sleeper = [entered](std::chrono::milliseconds, const Interrupter& interrupter) {
    entered->set_value();
    // The result of the interrupted sleep goes straight back to the reconnection, which has to
    // stop there; another round would call set_value on the promise a second time.
    return interrupter.sleep_for(std::chrono::hours(24));
  };
  auto client = tws_connect(fake.address(), 7, options);
  ASSERT_TRUE(client);
  auto& bus = (*client)->message_bus();
  auto request = (*client)->client_send_request(9000, request_bytes(209, 9000));
  ASSERT_TRUE(request);
  auto time = bus.send_shared_request(OutgoingMessageId::RequestCurrentTime, request_bytes(249, 0));
  ASSERT_TRUE(time);
  ASSERT_EQ(entered->get_future().wait_for(20s), std::future_status::ready);
  (*client)->call_bus_shutdown();  // joins the dispatcher, which was sleeping
  EXPECT_FALSE(bus.is_bus_connected());
  // The first item is Shutdown and not ConnectionReset: a drop is not reported to the streams
  // while the client is still trying to reconnect, so shutdown must be what releases them.
  EXPECT_TRUE(is_error<TwsError::Shutdown>(request->subscription_next(1s)));
  // Letting go of the client after an explicit shutdown must work too, although its dispatcher has
  // already been joined.
  client->reset();
}

TEST(IntegrationTest, AWriteTheServerNeverReadsFailsAndTheConnectionIsRenewed) {
  const json first = session(start_frames(1), json::array({rule(49, {{{"stall", true}}})}));
  const json second = session(start_frames(50));
  FakeTwsServer fake(script({first, second}));
  RecordingSleeper sleeper;
  ConnectionOptions options;
  options.sleeper = sleeper.get();
  // The longest a write may block. It is short here because the test has to wait for it to pass in
  // full.
  options.send_timeout = 300ms;
  auto client = tws_connect(fake.address(), 7, options);
  ASSERT_TRUE(client);
  auto& bus = (*client)->message_bus();
  ASSERT_TRUE(bus.bus_send_message(request_bytes(249, 0)));
  // The large write must not start before the fake has stopped reading; otherwise the fake could
  // take in part of it and the write might succeed.
  ASSERT_TRUE(fake.wait_for([](const auto& events) {
    for (const auto& e : events) {
      if (e.value("event", "") == "stalling") return true;
    }
    return false;
  }));
  // A large request fills the socket buffers of a server that reads nothing.
  Bytes big = request_bytes(262, 1);
  // The message id stays at the front and zeros fill the rest. The content does not matter, as the
  // fake never reads the frame to its end.
  big.resize(32 * 1024 * 1024, 0);
  auto written = bus.bus_send_message(big);
  // Part of the frame may already be on its way when the time runs out. Nothing sent after it
  // could be read correctly, so a failed write has to cost the whole connection.
  ASSERT_FALSE(written);
  // The connection is given up and a new one is made.
  EXPECT_TRUE(fake.wait_for([](const auto& events) { return frames_with_id(events, 1, 271) == 1; }));
}

TEST(IntegrationTest, RecordsEveryMessageAfterTheHandshakeIntoAPrivateRunDirectory) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("kestrova-recording-" + std::to_string(::getpid()));
  // A directory left by an earlier run with the same process id would spoil the count of run
  // directories below.
  fs::remove_all(root);
  FakeTwsServer fake(script({session(start_frames(17), json::array({rule(49, {send({{"current_time", 1700000000}})})}))}));
  ::setenv("DIVOD_RECORDING_DIR", root.c_str(), 1);
  // The variable is set around this call only: the client takes the directory while it connects,
  // and the tests that follow do not record.
  auto client = tws_connect(fake.address(), 7);
  ::unsetenv("DIVOD_RECORDING_DIR");
  ASSERT_TRUE(client);
  auto time = (*client)->message_bus().send_shared_request(OutgoingMessageId::RequestCurrentTime, request_bytes(249, 0));
  ASSERT_TRUE(time);
  EXPECT_EQ(kind_of(time->subscription_next(30s)), 49);
  // The client goes before the files are read, so nothing is still being written to them.
  client->reset();

  std::vector<fs::path> runs(fs::directory_iterator(root), fs::directory_iterator{});
  ASSERT_EQ(runs.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(runs[0].c_str(), &st), 0);
  // The mask removes the file type bits; what remains must give access to the owner alone, as
  // recorded messages can hold account data.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<fs::path> files(fs::directory_iterator(runs[0]), fs::directory_iterator{});
  // A directory is listed in no particular order. Sorting by name restores the order of the
  // messages, which the comparison below depends on.
  std::sort(files.begin(), files.end());
  // Each entry is the file name after its first dash, an equals sign and the content. The expected
  // request contains zero bytes, so it needs an explicit length: 12 characters of "request.msg="
  // and 6 bytes make 18, and 0xF9 among them is the id 249.
  std::vector<std::string> contents;
  for (const auto& file : files) {
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto name = file.filename().string();
    contents.push_back(name.substr(name.find('-') + 1) + "=" + text.str());
  }
  // Neither the handshake reply nor StartApi is recorded.
  EXPECT_EQ(contents, (std::vector<std::string>{"response.msg=9|", "response.msg=15|",
                                                std::string("request.msg=\0\0\0\xF9\x08\0", 18),
                                                "response.msg=49|"}));
  fs::remove_all(root);
}

}  // namespace
}  // namespace kestrova::tws
