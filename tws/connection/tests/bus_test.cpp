/*
 * Drives a TwsMessageBus through a ScriptedConnection, so replies, read errors and failed writes
 * are scripted without a socket. The routing tests call dispatch_message on the test thread and
 * then read the subscriptions, so items are already queued when they look. The tests of
 * reconnection, read failure and release of dropped streams call start_threads first; there the
 * test pushes into the connection or drops a stream, and a bus thread reacts. What a caller would
 * not see on a stream is checked through LogCapture counts and the has_sender state of the request
 * and order tables.
 */
#include "tws/connection/bus.h"

#include <gtest/gtest.h>

#include <thread>

#include "tws/connection/client.h"
#include "tws/connection/tests/test_support.h"

namespace kestrova::tws {
namespace {

using namespace std::chrono_literals;
using testing::error_message;
using testing::LogCapture;
using testing::Pb;
using testing::proto_message;
using testing::request_bytes;
using testing::ScriptedConnection;
using testing::text_message;

// Read limit for the tests that dispatch on their own thread: an expected item is already queued
// and returns at once, so only a check that nothing came costs the full 30 ms. Reads that wait for
// a bus thread use 10 s instead.
constexpr auto kShort = 30ms;

// One bus per test, with its threads left off until a test calls start_threads. `connection` is a
// borrowed pointer to the object the bus owns, so it may be used only while the bus lives.
struct BusFixture : ::testing::Test {
  BusFixture() {
    auto owned = std::make_unique<ScriptedConnection>();
    // Taken before the move below, which leaves `owned` empty.
    connection = owned.get();
    bus = std::make_shared<TwsMessageBus>(std::move(owned));
  }
  // Also runs after tests that have shut the bus down themselves, so it depends on shutdown being
  // repeatable.
  ~BusFixture() override { bus->shutdown_message_bus(); }

  // For requests that must succeed: EXPECT_TRUE does not stop the test, and the result is
  // dereferenced either way. Tests that expect a refusal call send_request directly.
  TwsSubscription request(std::int32_t id) {
    auto s = bus->send_request(id, request_bytes(209, id));
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  TwsSubscription order(std::int32_t id) {
    auto s = bus->send_order_request(id, request_bytes(203, id));
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  TwsSubscription shared(OutgoingMessageId kind) {
    auto s = bus->send_shared_request(kind, request_bytes(200 + static_cast<int>(kind), 0));
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  // Returns once the cleanup thread handled every stream dropped before the call: it works in
  // order, so a marker stream dropped now is released after them.
  bool wait_for_cleanup() {
    // No test may use this id for a stream of its own, or the wait below would watch the wrong
    // registration. The wait also needs start_threads to have run; otherwise nothing releases the
    // marker and the call returns false after the limit.
    constexpr std::int32_t kMarker = 99999;
    { auto marker = request(kMarker); }
    // The limit only bounds a failing run; normally the 1 ms polls end as soon as the marker is
    // gone.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (bus->requests().has_sender(kMarker)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  ScriptedConnection* connection;
  std::shared_ptr<TwsMessageBus> bus;
};

// The message type of a response, or -100 for nothing, a notice or an error. Since -100 is no type
// used here, a wrong item fails the comparison instead of being dereferenced.
std::int32_t kind_of(const std::optional<RoutedItem>& item) {
  if (!item || !item->as_response()) return -100;
  return static_cast<std::int32_t>(response_message_type(*item->as_response()));
}

// False also for an empty result, so a stream that delivered nothing fails the check rather than
// crashing it.
template <class E>
bool is_error(const std::optional<RoutedItem>& item) {
  return item && item->as_error() && item->as_error()->is<E>();
}

// A server message can reach a stream as a notice, which leaves it open to more, or as a
// ServerNotice error; this reads the code from both. Tests that care which one it was check
// as_notice or is_error as well.
std::optional<std::int32_t> notice_code(const std::optional<RoutedItem>& item) {
  if (item && item->as_notice()) return item->as_notice()->code;
  if (item && item->as_error()) {
    if (const auto* n = item->as_error()->get_if<TwsError::ServerNotice>()) return n->notice.code;
  }
  return std::nullopt;
}

// ---- classification ----

TEST(ClassifyTest, RequestIdsFromTextAndProtobufMessages) {
  struct Case {
    ResponseMessage message;
    std::optional<std::int32_t> request_id;
  };
  // The position of the id in a text message depends on its type: field 1 for type 10, field 2 for
  // types 1, 52 and 58. In the protobuf cases it is varint field 1. A missing or unreadable id
  // gives nullopt, not zero.
  const std::vector<Case> cases = {
      {text_message({"1", "6", "9000", "1", "1.5"}), 9000},   // TickPrice: field 2
      {text_message({"1", "6", "x"}), std::nullopt},          // not a number
      {text_message({"10", "9001"}), 9001},                   // ContractData: field 1
      {text_message({"52", "1", "+7"}), 7},                   // ContractDataEnd: field 2
      {proto_message(52, Pb().varint(1, 9002)), 9002},
      {proto_message(52, Pb().string(1, "x")), std::nullopt},  // undecodable envelope
      {proto_message(58, Pb().varint(1, 9003)), 9003},  // MarketDataType goes to its market-data stream
      {text_message({"58", "1", "9004", "3"}), 9004},
      {proto_message(52), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(response_request_id(c.message), c.request_id) << c.message.debug();
}

// Ids are read from different depths of one message, and a missing order id still yields a routing
// decision.
TEST(ClassifyTest, OrderAndExecutionIds) {
  // The request id 9000 is at the top level, while order id 17 and execution id E1 sit inside
  // nested message 3. Mixing up the levels would return 9000 as the order id.
  const auto execution = proto_message(11, Pb().varint(1, 9000).message(3, Pb().varint(1, 17).string(2, "E1")));
  EXPECT_EQ(response_order_id(execution), 17);
  EXPECT_EQ(response_execution_id(execution), "E1");
  EXPECT_EQ(response_request_id(execution), 9000);
  EXPECT_EQ(response_order_id(proto_message(3, Pb().varint(1, 5))), 5);
  // The text form of an order status yields no order id, even though a 5 is present.
  EXPECT_EQ(response_order_id(text_message({"3", "5"})), std::nullopt);
  EXPECT_EQ(response_execution_id(proto_message(59, Pb().string(1, "E1").f64(2, 1.0))), "E1");
  // An order status without an id is still routed by order, with -1 standing for the absent id.
  EXPECT_EQ(classify_response(proto_message(3)).kind, RoutingDecision::Kind::ByOrderId);
  EXPECT_EQ(classify_response(proto_message(3)).id, -1);
  EXPECT_EQ(classify_response(proto_message(49)).kind, RoutingDecision::Kind::SharedByType);
  EXPECT_EQ(classify_response(text_message({"-2"})).kind, RoutingDecision::Kind::Shutdown);
  EXPECT_EQ(classify_response(text_message({"4", "2", "-1", "502"})).kind, RoutingDecision::Kind::Error);
}

TEST(ClassifyTest, NoticeBroadcastIds) {
  std::vector<int> ids;
  for (auto id : notice_broadcast_message_ids()) ids.push_back(static_cast<int>(id));
  // Compared as an exact ordered list, so adding, removing or reordering a kind has to be matched
  // here.
  EXPECT_EQ(ids, (std::vector<int>{9, 15, 16, 19, 49, 65, 66, 78, 80, 85, 93, 104, 109}));
}

// ---- routing ----

TEST_F(BusFixture, RegistersBeforeWritingAndRoutesByRequestId) {
  auto s = request(9000);
  // Both effects must be in place when send_request returns: one message written and the id
  // registered, so that a reply dispatched right afterwards finds its stream.
  ASSERT_EQ(connection->written().size(), 1u);
  EXPECT_TRUE(bus->requests().has_sender(9000));
  bus->dispatch_message(text_message({"1", "6", "9000", "1", "1.5"}));
  EXPECT_EQ(kind_of(s.subscription_next(kShort)), 1);
}

TEST_F(BusFixture, RequestIdsAndOrderIdsNeverShareAStream) {
  LogCapture log;
  // Holds 9000 as an order id for the whole test, which matters again for the client's first
  // request id at the end.
  auto o = order(9000);
  // The same number cannot be registered as a request while the order stream holds it.
  auto refused = bus->send_request(9000, request_bytes(209, 9000));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<TwsError::InvalidArgument>());
  EXPECT_EQ(connection->written().size(), 1u);  // nothing was written for the refused request
  // A request-id message with that number is never handed to the order stream.
  bus->dispatch_message(proto_message(10, Pb().varint(1, 9000)));
  EXPECT_EQ(o.subscription_next(kShort), std::nullopt);
  EXPECT_EQ(log.count("info", "no recipient found for: "), 1);
  // The other way round.
  auto r = request(9100);
  EXPECT_FALSE(bus->send_order_request(9100, request_bytes(203, 9100)));
  // The client's request ids step over order ids, open or finished: a late notice of an order
  // must not reach a request that took its number.
  ASSERT_TRUE(bus->send_order_request(9002, request_bytes(203, 9002)));
  ASSERT_TRUE(bus->cancel_order_subscription(9002, request_bytes(204, 9002)));
  ASSERT_FALSE(bus->orders().has_sender(9002));
  TwsApiClient client(bus, ConnectionMetadata{});
  // Numbering starts at 9000. That is an open order, so 9001 comes first; 9002 is a finished
  // order, so 9003 follows. Order 9002 must therefore be remembered beyond its registration.
  EXPECT_EQ(client.take_request_id(), 9001);
  EXPECT_EQ(client.take_request_id(), 9003);
}

TEST_F(BusFixture, UnregisteredOrderStatusGoesToTheOpenOrderChannelsAndTheUpdateStream) {
  auto updates = bus->create_order_update_stream();
  ASSERT_TRUE(updates);
  auto open = shared(OutgoingMessageId::RequestOpenOrders);
  auto all = shared(OutgoingMessageId::RequestAllOpenOrders);
  auto autos = shared(OutgoingMessageId::RequestAutoOpenOrders);
  bus->dispatch_message(proto_message(3, Pb().varint(1, 77)));
  EXPECT_EQ(kind_of(updates->subscription_next(kShort)), 3);
  // Each channel gets its own copy, and exactly one: the second read with a 1 ms limit would
  // expose a duplicate.
  for (auto* s : {&open, &all, &autos}) {
    EXPECT_EQ(kind_of(s->subscription_next(kShort)), 3);
    EXPECT_EQ(s->subscription_next(1ms), std::nullopt);
  }
  // A registered order gets it on its own stream instead.
  auto o = order(77);
  bus->dispatch_message(proto_message(3, Pb().varint(1, 77)));
  EXPECT_EQ(kind_of(o.subscription_next(kShort)), 3);
  EXPECT_EQ(open.subscription_next(1ms), std::nullopt);
}

// The order's stream comes first for executions, the request named in the message second, and a
// commission goes wherever its execution went.
TEST_F(BusFixture, ExecutionAndCommissionFollowTheOrder) {
  LogCapture log;
  auto o = order(17);
  // Request 9000 is not registered, so only order id 17 can lead this to a stream.
  bus->dispatch_message(proto_message(11, Pb().varint(1, 9000).message(3, Pb().varint(1, 17).string(2, "E1"))));
  // The commission carries just the execution id, so the bus must have remembered from the
  // previous message that E1 belongs to this stream. E9 below was not seen before and ends in a
  // warning.
  bus->dispatch_message(proto_message(59, Pb().string(1, "E1").f64(2, 1.25)));
  EXPECT_EQ(kind_of(o.subscription_next(kShort)), 11);
  EXPECT_EQ(kind_of(o.subscription_next(kShort)), 59);
  bus->dispatch_message(proto_message(59, Pb().string(1, "E9")));
  EXPECT_EQ(log.count("warning", "no recipient found for: E9, "), 1);
  // An execution of an order without a stream goes to the executions request.
  auto r = request(9005);
  // Order 18 has no stream, so request 9005 receives the execution. The commission for E2 is
  // dispatched after type 55 and must still reach the same stream.
  bus->dispatch_message(proto_message(11, Pb().varint(1, 9005).message(3, Pb().varint(1, 18).string(2, "E2"))));
  bus->dispatch_message(proto_message(55, Pb().varint(1, 9005)));
  bus->dispatch_message(proto_message(59, Pb().string(1, "E2")));
  EXPECT_EQ(kind_of(r.subscription_next(kShort)), 11);
  EXPECT_EQ(kind_of(r.subscription_next(kShort)), 55);
  EXPECT_EQ(kind_of(r.subscription_next(kShort)), 59);
}

TEST_F(BusFixture, UnclaimedMessagesAreLoggedAndDropped) {
  LogCapture log;
  bus->dispatch_message(proto_message(52, Pb().varint(1, 4242)));
  EXPECT_EQ(log.count("info", "no recipient found for: "), 1);
  bus->dispatch_message(proto_message(3, Pb().varint(1, 5)));  // no open-order subscriber: the channels keep it
  // With no request 5 registered, type 55 logs a warning of its own, unlike type 52 above, which
  // logs at info level.
  bus->dispatch_message(proto_message(55, Pb().varint(1, 5)));
  EXPECT_EQ(log.count("warning", "could not route message "), 1);
}

TEST_F(BusFixture, NoticesReachTheRightStream) {
  LogCapture log;
  auto listener = bus->add_bus_listener();
  auto r = request(9000);
  auto o = order(12);
  auto time = shared(OutgoingMessageId::RequestCurrentTime);
  auto positions = shared(OutgoingMessageId::RequestPositions);

  // Addressed messages go to the stream with that id. Code 200 arrives as an error on the request,
  // while 2109 arrives as a notice on the order.
  bus->dispatch_message(error_message(9000, 200));
  auto item = r.subscription_next(kShort);
  EXPECT_TRUE(is_error<TwsError::ServerNotice>(item));
  EXPECT_EQ(notice_code(item), 200);

  bus->dispatch_message(error_message(12, 2109));
  item = o.subscription_next(kShort);
  ASSERT_TRUE(item && item->as_notice());
  EXPECT_EQ(item->as_notice()->code, 2109);

  // An id of -1 addresses no stream, so the listener gets the notice. Code 1102 also fails the
  // waiting current-time request, which would otherwise be left without an answer.
  bus->dispatch_message(error_message(-1, 1102));
  EXPECT_EQ(listener.recv_timeout(kShort)->code, 1102);
  item = time.subscription_next(kShort);
  EXPECT_TRUE(is_error<TwsError::ServerNotice>(item));
  EXPECT_EQ(positions.subscription_next(1ms), std::nullopt);  // not a one-shot request

  // These two codes are for listeners only; a pending one-shot request must not fail because of
  // them.
  for (int code : {2104, 2150}) {
    bus->dispatch_message(error_message(-1, code));
    EXPECT_EQ(listener.recv_timeout(kShort)->code, code);
    EXPECT_EQ(time.subscription_next(1ms), std::nullopt);
  }

  // An error in text form has no fields that the notice reader takes: code 0, id -1.
  bus->dispatch_message(text_message({"4", "2", "9000", "200", "x"}));
  EXPECT_EQ(listener.recv_timeout(kShort)->code, 0);
  EXPECT_EQ(notice_code(time.subscription_next(kShort)), 0);

  bus->dispatch_message(error_message(4711, 201));
  EXPECT_EQ(log.count("info", "no recipient for error (id=4711): "), 1);
}

// A cancel takes effect only once its message is written: the stream then gets Cancelled, ends,
// and loses its registration.
TEST_F(BusFixture, CancelDeliversCancelledThenNothing) {
  LogCapture log;
  auto r = request(9000);
  ASSERT_TRUE(bus->cancel_request_subscription(9000, request_bytes(210, 9000)));
  EXPECT_TRUE(is_error<TwsError::Cancelled>(r.subscription_next(kShort)));
  EXPECT_EQ(r.subscription_next(kShort), std::nullopt);
  EXPECT_FALSE(bus->requests().has_sender(9000));
  // Cancelling an unknown id still writes the cancel message.
  ASSERT_TRUE(bus->cancel_request_subscription(123, request_bytes(210, 123)));
  EXPECT_EQ(log.count("warning", "no recipient found for: 123, "), 1);
  // A failed write keeps the registration and tells nobody.
  auto s = request(9001);
  connection->fail_writes = true;
  EXPECT_FALSE(bus->cancel_request_subscription(9001, request_bytes(210, 9001)));
  EXPECT_TRUE(bus->requests().has_sender(9001));
  EXPECT_EQ(s.subscription_next(1ms), std::nullopt);
}

TEST_F(BusFixture, FailedWriteLeavesNoRegistration) {
  connection->fail_writes = true;
  auto s = bus->send_request(9000, request_bytes(209, 9000));
  ASSERT_FALSE(s);
  // The registration made for the write has to be undone when the write fails, since the caller
  // gets no subscription whose drop would release the id.
  EXPECT_FALSE(bus->requests().has_sender(9000));
}

// A message left unread by an earlier subscriber is discarded when the current time is requested
// again, because it would pass for the new answer. For positions, the next subscriber still
// receives it.
TEST_F(BusFixture, DrainedSharedKindsDropLeftoversOthersKeepThem) {
  auto first = shared(OutgoingMessageId::RequestCurrentTime);
  bus->dispatch_message(proto_message(49, Pb().varint(1, 1)));
  auto second = shared(OutgoingMessageId::RequestCurrentTime);
  EXPECT_EQ(second.subscription_next(1ms), std::nullopt);
  auto p1 = shared(OutgoingMessageId::RequestPositions);
  bus->dispatch_message(proto_message(61, Pb()));
  auto p2 = shared(OutgoingMessageId::RequestPositions);
  EXPECT_EQ(kind_of(p2.subscription_next(kShort)), 61);
}

TEST_F(BusFixture, OrderUpdateStreamIsSingleUntilTheCleanupThreadReleasesIt) {
  ASSERT_TRUE(bus->start_threads());
  auto first = bus->create_order_update_stream();
  ASSERT_TRUE(first);
  auto second = bus->create_order_update_stream();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is<TwsError::AlreadySubscribed>());
  { auto dropped = std::move(*first); }
  // Starts out as the refusal so that the loop below makes at least one attempt. Up to 5000 tries,
  // 2 ms apart, allow about 10 s for the cleanup thread.
  std::expected<TwsSubscription, TwsError> third = std::unexpected(TwsError(TwsError::AlreadySubscribed{}));
  for (int k = 0; k < 5000 && !third; ++k) {
    std::this_thread::sleep_for(2ms);
    third = bus->create_order_update_stream();
  }
  EXPECT_TRUE(third);
}

TEST_F(BusFixture, DroppedSubscriptionReleasesItsId) {
  ASSERT_TRUE(bus->start_threads());
  { auto r = request(9000); }
  ASSERT_TRUE(wait_for_cleanup());
  EXPECT_FALSE(bus->requests().has_sender(9000));
}

// The cleanup thread releases a dropped stream's id some time after the drop. Until then the
// stream must not swallow what arrives for its id: an open-order listing asked for after the drop
// lists the order, and an addressed notice is not handed to a stream nobody reads.
TEST_F(BusFixture, ADroppedOrderStreamClaimsNothingBeforeItsIdIsReleased) {
  LogCapture log;  // the cleanup thread is not started: every dropped id stays registered
  { auto placed = order(32); }
  ASSERT_TRUE(bus->orders().has_sender(32));
  auto listing = bus->send_listing_request(OutgoingMessageId::RequestAllOpenOrders, request_bytes(216, 0));
  ASSERT_TRUE(listing);
  // The listing must see order 32 and its status before the end marker, in dispatch order,
  // although the id is still registered to the dropped stream.
  bus->dispatch_message(proto_message(5, Pb().varint(1, 32)));  // OpenOrder
  bus->dispatch_message(proto_message(3, Pb().varint(1, 32)));  // OrderStatus
  bus->dispatch_message(proto_message(53, Pb()));              // OpenOrderEnd
  EXPECT_EQ(kind_of(listing->subscription_next(kShort)), 5);
  EXPECT_EQ(kind_of(listing->subscription_next(kShort)), 3);
  EXPECT_EQ(kind_of(listing->subscription_next(kShort)), 53);
  // An execution of the dropped order goes to the executions request that asked for it.
  auto executions = request(9005);
  bus->dispatch_message(proto_message(11, Pb().varint(1, 9005).message(3, Pb().varint(1, 32).string(2, "E7"))));
  EXPECT_EQ(kind_of(executions.subscription_next(kShort)), 11);
  bus->dispatch_message(error_message(32, 202));
  EXPECT_EQ(log.count("info", "no recipient for error (id=32): "), 1);
}

// A cancel registers the order's id to its own stream while the placing stream may still be open.
// Dropping the placing stream afterwards must not release the cancel stream's registration.
TEST_F(BusFixture, ALateReleaseLeavesTheStreamThatTookTheIdOver) {
  ASSERT_TRUE(bus->start_threads());
  // Optional, so that the placing stream can be dropped at a chosen moment while the cancel stream
  // stays in scope.
  std::optional<TwsSubscription> placed = order(31);
  auto cancel = bus->send_order_request(31, request_bytes(204, 31));
  ASSERT_TRUE(cancel);
  placed.reset();
  // Without this wait the next check could pass simply because the release of the placing stream
  // had not been handled yet.
  ASSERT_TRUE(wait_for_cleanup());
  EXPECT_TRUE(bus->orders().has_sender(31));
  bus->dispatch_message(proto_message(3, Pb().varint(1, 31)));
  EXPECT_EQ(kind_of(cancel->subscription_next(kShort)), 3);
  bus->dispatch_message(error_message(31, 202));
  EXPECT_EQ(notice_code(cancel->subscription_next(kShort)), 202);
  // Dropping the cancel stream releases the id.
  { auto dropped = std::move(*cancel); }
  ASSERT_TRUE(wait_for_cleanup());
  EXPECT_FALSE(bus->orders().has_sender(31));
}

TEST_F(BusFixture, ReconnectionResetsEveryWaitingStream) {
  ASSERT_TRUE(bus->start_threads());
  auto r = request(9000);
  auto o = order(5);
  auto accounts = shared(OutgoingMessageId::RequestAccountData);
  connection->push_error(TwsError(IoError{IoErrorKind::ConnectionReset, "Connection reset by peer"}));
  EXPECT_TRUE(is_error<TwsError::ConnectionReset>(r.subscription_next(10s)));
  EXPECT_TRUE(is_error<TwsError::ConnectionReset>(o.subscription_next(10s)));
  // The account stream receives the reset four times. All four are read here so that the message
  // pushed at the end is the next item.
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(is_error<TwsError::ConnectionReset>(accounts.subscription_next(10s)));
  EXPECT_EQ(r.subscription_next(kShort), std::nullopt);
  // These checks do not wait, so they rely on the tables being cleared and the reconnection
  // counted by the time the resets have been read.
  EXPECT_EQ(bus->requests().sender_count(), 0u);
  EXPECT_EQ(bus->orders().sender_count(), 0u);
  EXPECT_EQ(connection->reconnects.load(), 1);
  EXPECT_TRUE(bus->is_bus_connected());
  // Shared channels stay: later messages of their kinds still arrive.
  connection->push(proto_message(6, Pb()));
  EXPECT_EQ(kind_of(accounts.subscription_next(10s)), 6);
}

// WouldBlock is how a frame read reports a quiet socket; TimedOut has to reset the streams and
// reconnect instead.
TEST_F(BusFixture, AKernelTimeOutIsAConnectionLossNotAnEmptyRead) {
  ASSERT_TRUE(bus->start_threads());
  auto r = request(9000);
  connection->push_error(TwsError(IoError{IoErrorKind::TimedOut, "Connection timed out"}));
  EXPECT_TRUE(is_error<TwsError::ConnectionReset>(r.subscription_next(10s)));
  EXPECT_EQ(connection->reconnects.load(), 1);
}

TEST_F(BusFixture, FailedReconnectionShutsTheBusDown) {
  LogCapture log;
  ASSERT_TRUE(bus->start_threads());
  // Set before the error is pushed, because the dispatcher may try to reconnect as soon as it
  // reads the error.
  connection->reconnect_succeeds = false;
  auto r = request(9000);
  connection->push_error(TwsError(IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"}));
  EXPECT_TRUE(is_error<TwsError::Shutdown>(r.subscription_next(10s)));
  // The log counts below depend on the dispatcher having finished, so shutdown comes first. The
  // failed reconnection is logged once under its own text and not again as a dispatcher error.
  bus->shutdown_message_bus();
  EXPECT_FALSE(bus->is_bus_connected());
  EXPECT_EQ(log.count("error", "failed to reconnect to TWS/Gateway: "), 1);
  EXPECT_EQ(log.count("error", "Dispatcher encountered an error: "), 0);
}

TEST_F(BusFixture, ShutdownMessageEndsTheDispatcherQuietly) {
  LogCapture log;
  ASSERT_TRUE(bus->start_threads());
  auto r = request(9000);
  // A message of type -2 is classified as Shutdown, so the dispatcher ends normally and logs only
  // its debug line.
  connection->push(text_message({"-2"}));
  EXPECT_TRUE(is_error<TwsError::Shutdown>(r.subscription_next(10s)));
  bus->shutdown_message_bus();
  EXPECT_EQ(log.count("error", "Dispatcher encountered an error: "), 0);
  EXPECT_EQ(log.count("debug", "Dispatcher thread finished."), 1);
}

TEST_F(BusFixture, OtherReadErrorsShutDownWithTheError) {
  LogCapture log;
  ASSERT_TRUE(bus->start_threads());
  connection->push_error(TwsError(IoError{IoErrorKind::InvalidData, "frame too long"}));
  auto r = request(9000);
  // Waits up to about 10 s for the dispatcher to act on the error by itself; shutting down at once
  // could end it before the error was read.
  for (int k = 0; k < 5000 && bus->is_bus_connected(); ++k) std::this_thread::sleep_for(2ms);
  bus->shutdown_message_bus();
  EXPECT_EQ(log.count("error", "error reading next message (shutting down): "), 1);
  EXPECT_EQ(log.count("error", "Dispatcher encountered an error: "), 1);
}

// The threads are not started, so it is the shutdown call itself that must notify the streams,
// close the listener and interrupt the connection.
TEST_F(BusFixture, ShutdownTellsEveryStreamAndIsRepeatable) {
  auto r = request(9000);
  auto o = order(1);
  auto accounts = shared(OutgoingMessageId::RequestAccountData);
  auto listener = bus->add_bus_listener();
  bus->shutdown_message_bus();
  EXPECT_TRUE(is_error<TwsError::Shutdown>(r.subscription_next(kShort)));
  EXPECT_TRUE(is_error<TwsError::Shutdown>(o.subscription_next(kShort)));
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(is_error<TwsError::Shutdown>(accounts.subscription_next(kShort)));
  EXPECT_FALSE(bus->is_bus_connected());
  EXPECT_TRUE(connection->interrupted);
  // A listener gets no final item; it learns of the shutdown only by being closed.
  EXPECT_EQ(listener.recv_timeout(1ms), std::nullopt);
  EXPECT_TRUE(listener.is_closed());
  bus->shutdown_message_bus();
  // The second call shuts reading down again rather than returning early, hence two.
  EXPECT_EQ(connection->read_shutdowns.load(), 2);
}

TEST(SubscriptionTest, DroppedAfterTheBusIsGoneLogs) {
  LogCapture log;
  // Declared outside the inner block so that the subscription outlives the bus. The fixture is not
  // used because it would keep the bus alive to the end.
  std::optional<TwsSubscription> kept;
  {
    auto owned = std::make_unique<ScriptedConnection>();
    auto bus = std::make_shared<TwsMessageBus>(std::move(owned));
    kept.emplace(std::move(*bus->send_request(9000, request_bytes(209, 9000))));
    bus->shutdown_message_bus();
  }
  kept.reset();
  EXPECT_EQ(log.count("warning", "error sending drop signal: sending on a disconnected channel"), 1);
}

TEST(ClientTest, SettingsAndVersionChecks) {
  // Both settings are missing, and the address is the one reported, so it is checked first.
  auto missing = check_client_builder(ClientBuilder{std::nullopt, std::nullopt, false});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "InvalidArgument: ClientBuilder: address is required");
  auto no_id = check_client_builder(ClientBuilder{"127.0.0.1:1", std::nullopt, false});
  EXPECT_EQ(no_id.error().display(), "InvalidArgument: ClientBuilder: client_id is required");

  auto bus = std::make_shared<TwsMessageBus>(std::make_unique<ScriptedConnection>());
  ConnectionMetadata metadata;
  metadata.server_version = 200;
  TwsApiClient client(bus, metadata);
  // The server's own version is enough: 200 passes and 201 is the first to fail.
  EXPECT_TRUE(client.check_server_version(200, "x"));
  auto too_low = client.check_server_version(201, "x");
  ASSERT_FALSE(too_low);
  EXPECT_EQ(too_low.error().display(), "server version 201 required, got 200: x");
  // With no orders on the bus, ids run on from 9000 without gaps.
  EXPECT_EQ(client.take_request_id(), 9000);
  EXPECT_EQ(client.take_request_id(), 9001);
}

}  // namespace
}  // namespace kestrova::tws
