#include <gtest/gtest.h>

#include "tws/requests/accounts.h"
#include "tws/requests/market_data.h"
#include "tws/requests/order_requests.h"
#include "tws/requests/tests/client_fixture.h"
#include "tws/tests/test_util.h"

namespace kestrova::tws {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::Pb;
using testing::proto_message;
using testing::ScriptedClient;
using testing::to_hex;

template <class Item>
bool is_end(const StreamRead<Item>& read) {
  return std::holds_alternative<StreamEnd>(read);
}

TypedSubscription<PositionMultiUpdate> positions(ScriptedClient& scripted) {
  auto s = tws_positions_multi(*scripted.client, std::string("DU1"), std::nullopt);
  EXPECT_TRUE(s);
  return std::move(*s);
}

ResponseMessage position(std::int32_t request_id, const char* account) {
  return proto_message(71, Pb().varint(1, request_id).string(2, account).string(4, "10"));
}

TEST(TypedSubscription, ItemsThenTheEndMarkerThenTheEndAtOnce) {
  ScriptedClient scripted;
  auto stream = positions(scripted);
  const std::int32_t id = *stream.request_id();
  scripted.connection->push(testing::error_message(id, 2100, "warning"));
  scripted.connection->push(proto_message(73, Pb().varint(1, id)));  // another kind: skipped
  scripted.connection->push(position(id, "DU1"));
  scripted.connection->push(proto_message(72, Pb().varint(1, id)));
  scripted.connection->push(position(id, "DU2"));  // after the end: never read
  auto notice = stream.next(2s);
  ASSERT_TRUE(std::holds_alternative<Notice>(notice));
  EXPECT_EQ(std::get<Notice>(notice).code, 2100);
  auto item = stream.next(2s);
  ASSERT_TRUE(std::holds_alternative<PositionMultiUpdate>(item));
  EXPECT_EQ(std::get<PositionMultiEntry>(std::get<PositionMultiUpdate>(item).value).account, "DU1");
  auto end = stream.next(2s);
  ASSERT_TRUE(std::holds_alternative<PositionMultiUpdate>(end));
  EXPECT_TRUE(std::holds_alternative<PositionMultiUpdate::End>(std::get<PositionMultiUpdate>(end).value));
  // The positions end marker is an item of its own, and handing it out ends the stream: what comes
  // after it is never read, and the next read answers at once.
  EXPECT_TRUE(stream.ended());
  EXPECT_TRUE(is_end(stream.next(120s)));

  // A listing's end marker decodes as the end of the stream.
  auto orders = tws_all_open_orders(*scripted.client);
  ASSERT_TRUE(orders);
  scripted.connection->push(proto_message(53));
  scripted.connection->push(proto_message(5, Pb().varint(1, 3)));
  EXPECT_TRUE(is_end(orders->next(2s)));
  EXPECT_TRUE(orders->ended());
  // An ended stream answers at once instead of waiting out the budget: the budget is far beyond
  // any lag of a busy machine.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(is_end(orders->next(120s)));
  EXPECT_FALSE(orders->subscription_next(120s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

// Read as deliveries and decoded by the caller, the stream ends with the delivery of its end marker
// too, whether that decodes as an item (positions) or as the end of the stream (a listing).
TEST(TypedSubscription, DeliveringTheEndMarkerEndsTheStream) {
  ScriptedClient scripted;
  auto stream = positions(scripted);
  const std::int32_t id = *stream.request_id();
  scripted.connection->push(position(id, "DU1"));
  scripted.connection->push(proto_message(72, Pb().varint(1, id)));
  scripted.connection->push(position(id, "DU2"));
  auto first = stream.subscription_next(2s);
  ASSERT_TRUE(first && first->as_response());
  EXPECT_FALSE(stream.ended());
  auto end = stream.subscription_next(2s);
  ASSERT_TRUE(end && end->as_response());
  EXPECT_TRUE(std::holds_alternative<PositionMultiUpdate::End>(stream.decode(*end->as_response())->value));
  EXPECT_TRUE(stream.ended());
  EXPECT_FALSE(stream.subscription_next(120s));

  auto orders = tws_all_open_orders(*scripted.client);
  ASSERT_TRUE(orders);
  scripted.connection->push(proto_message(53));
  auto listed_end = orders->subscription_next(2s);
  ASSERT_TRUE(listed_end && listed_end->as_response());
  EXPECT_TRUE(orders->ended());
}

TEST(TypedSubscription, ABudgetThatRunsOutDoesNotEndTheStream) {
  ScriptedClient scripted;
  auto stream = positions(scripted);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(is_end(stream.next(40ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);
  EXPECT_FALSE(stream.ended());
  scripted.connection->push(position(*stream.request_id(), "DU1"));
  EXPECT_TRUE(std::holds_alternative<PositionMultiUpdate>(stream.next(2s)));
}

TEST(TypedSubscription, ErrorsEndTheStream) {
  LogCapture log;
  ScriptedClient scripted;
  auto stream = positions(scripted);
  scripted.connection->push(testing::error_message(*stream.request_id(), 321, "Error validating request"));
  auto error = stream.next(2s);
  ASSERT_TRUE(std::holds_alternative<TwsError>(error));
  EXPECT_EQ(std::get<TwsError>(error).display(), "[321] Error validating request");
  EXPECT_TRUE(stream.ended());

  // A message that does not decode is logged and ends the stream with its error.
  auto second = positions(scripted);
  scripted.connection->push(proto_message(71, Pb().varint(1, *second.request_id()).message(3, Pb().string(6, "Q"))));
  auto failed = second.next(2s);
  ASSERT_TRUE(std::holds_alternative<TwsError>(failed));
  EXPECT_TRUE(second.ended());
  EXPECT_EQ(log.count("error", "error decoding message: parse error: 0 - Q - unknown OptionRight"), 1);
}

TEST(TypedSubscription, AnAddressedErrorNoticeCanLeaveTheStreamUsable) {
  ScriptedClient scripted;
  auto stream = positions(scripted);
  const std::int32_t id = *stream.request_id();
  scripted.connection->push(testing::error_message(id, 399, "Order Message: warning"));
  scripted.connection->push(position(id, "DU1"));
  auto notice = stream.next(2s, AddressedErrors::KeepStream);
  ASSERT_TRUE(std::holds_alternative<TwsError>(notice));
  EXPECT_EQ(std::get<TwsError>(notice).display(), "[399] Order Message: warning");
  EXPECT_FALSE(stream.ended());
  EXPECT_TRUE(std::holds_alternative<PositionMultiUpdate>(stream.next(2s, AddressedErrors::KeepStream)));

  // Only a server notice: a message that does not decode still ends the stream.
  scripted.connection->push(proto_message(71, Pb().varint(1, id).message(3, Pb().string(6, "Q"))));
  ASSERT_TRUE(std::holds_alternative<TwsError>(stream.next(2s, AddressedErrors::KeepStream)));
  EXPECT_TRUE(stream.ended());
}

TEST(TypedSubscription, DroppingAMarketDataStreamCancelsItOnce) {
  ScriptedClient scripted;
  {
    auto stream = tws_request_market_data({{}, scripted.client.get(), default_contract(), true, false});
    ASSERT_TRUE(stream);
    EXPECT_FALSE(stream->cancelled());
    stream->cancel_subscription();
    EXPECT_TRUE(stream->cancelled());
    stream->cancel_subscription();
    auto moved = std::move(*stream);  // a cancelled stream moves without a second cancel
    EXPECT_TRUE(moved.cancelled());
  }
  auto frames = scripted.written();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(to_hex(frames[1]), "00 00 00 CA 08 A8 46");
  {
    auto moved_from = tws_request_market_data({{}, scripted.client.get(), default_contract(), true, false});
    ASSERT_TRUE(moved_from);
    auto owner = std::move(*moved_from);
  }
  frames = scripted.written();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(to_hex(frames[3]), "00 00 00 CA 08 A9 46");
}

TEST(TypedSubscription, AccountDataIsCancelledOnItsSharedChannel) {
  ScriptedClient scripted;
  {
    auto stream = tws_account_updates(*scripted.client, "DU1");
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->message_type(), OutgoingMessageId::RequestAccountData);
  }
  auto frames = scripted.written();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(to_hex(frames[1]), "00 00 00 CE 08 00");
}

TEST(TypedSubscription, ACancelThatCannotBeSentIsOnlyLogged) {
  LogCapture log;
  ScriptedClient scripted;
  auto stream = positions(scripted);
  scripted.connection->fail_writes = true;
  stream.cancel_subscription();
  EXPECT_TRUE(stream.cancelled());
  EXPECT_EQ(log.count("warning", "error cancelling subscription: Broken pipe"), 1);
}

TEST(TypedSubscription, ListingsStartWithoutLeftoversOfAnEarlierOne) {
  ScriptedClient scripted;
  // An end marker and a reset that nobody read, left on the shared channel.
  scripted.connection->push(proto_message(53));
  scripted.connection->push_error(TwsError(IoError{IoErrorKind::ConnectionReset, "reset"}));
  scripted.wait_routed(2);
  auto orders = tws_all_open_orders(*scripted.client);
  ASSERT_TRUE(orders);
  scripted.connection->push(proto_message(5, Pb().varint(1, 3).message(4, Pb().string(1, "Submitted"))));
  scripted.connection->push(proto_message(53));
  auto first = orders->next(2s);
  ASSERT_TRUE(std::holds_alternative<OrdersItem>(first)) << first.index();
  EXPECT_EQ(std::get<TwsOrderData>(std::get<OrdersItem>(first).value).order_id, 3);
  EXPECT_TRUE(is_end(orders->next(2s)));
}

}  // namespace
}  // namespace kestrova::tws
