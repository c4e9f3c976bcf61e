/*
 * Checks the account requests at two levels. The message-level tests hand one built message to a
 * decoder, or a request id to a cancel encoder, and compare the value or the error text. The
 * client-level tests run against a ScriptedClient; where an answer is needed, the blocking call
 * runs in std::async while the test thread waits for its frame and then pushes the answer. Frames
 * add up over the life of one client, so wait_written takes the running total and not the count of
 * the latest request.
 */
#include <gtest/gtest.h>

#include <future>

#include "tws/requests/accounts.h"
#include "tws/requests/tests/client_fixture.h"

namespace kestrova::tws {
namespace {

using namespace std::chrono_literals;
using testing::Pb;
using testing::proto_message;
using testing::ScriptedClient;
using testing::text_message;

// Without a list the body stays empty, so a message that lacks field 1 can be tested apart from
// one that carries text.
ResponseMessage accounts_message(std::optional<std::string> list) {
  Pb body;
  if (list) body.string(1, *list);
  return proto_message(15, body);
}

// Empty pieces are dropped wherever they stand, and an empty text gives no accounts rather than
// one empty name. Spaces belong to the name, so " U1 " comes back untrimmed. A message without the
// list is an empty result, while the text form of message 15 is refused.
TEST(ManagedAccounts, ListsAreSplitAtCommasWithoutEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_account_list("U1,,U2"), (V{"U1", "U2"}));
  EXPECT_EQ(split_account_list("U1,U2,"), (V{"U1", "U2"}));
  EXPECT_EQ(split_account_list(" U1 ,U2"), (V{" U1 ", "U2"}));
  EXPECT_EQ(split_account_list(""), V{});
  EXPECT_EQ(*managed_accounts_from_proto(accounts_message(std::nullopt)), V{});
  EXPECT_EQ(*managed_accounts_from_proto(accounts_message("DU1,DU2")), (V{"DU1", "DU2"}));
  EXPECT_TRUE(managed_accounts_from_proto(text_message({"15", "1", "DU1"})).error().is<TwsError::UnexpectedResponse>());
}

TEST(ServerTime, SecondsSinceTheEpochWithinTheYears9999) {
  using namespace std::chrono;
  const auto at = [](std::optional<std::int64_t> seconds) {
    Pb body;
    if (seconds) body.varint(1, *seconds);
    return current_time_from_proto(proto_message(49, body));
  };
  // A missing seconds field reads as 0, the epoch itself, and not as an error.
  EXPECT_EQ(*at(std::nullopt), sys_seconds{});
  EXPECT_EQ(*at(1704205800), sys_seconds(seconds(1704205800)));
  // Both limits are inclusive: 253402300799 is 9999-12-31 23:59:59 UTC and -377705116800 is the
  // first second of the year -9999. One second beyond either end, as in the loop below, gives a
  // parse error.
  EXPECT_EQ(*at(253402300799), sys_seconds(seconds(253402300799)));
  EXPECT_EQ(*at(-377705116800), sys_seconds(seconds(-377705116800)));
  for (std::int64_t bad : {253402300800LL, -377705116801LL}) {
    auto result = at(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "parse error: 0 - current_time - timestamp was not in range");
  }
}

// Feeds a connection reset after each of the first `resets` requests, then the answer.
std::expected<std::vector<std::string>, TwsError> accounts_after_resets(int resets) {
  ScriptedClient scripted;
  auto result = std::async(std::launch::async, [&] { return tws_managed_accounts(*scripted.client, 10s); });
  for (int k = 1; k <= resets; ++k) {
    // Waiting for request k makes the reset hit exactly that attempt; pushed earlier, two resets
    // could fall into one attempt and the frame count would no longer match.
    scripted.wait_written(static_cast<std::size_t>(k));
    scripted.connection->push_error(TwsError(IoError{IoErrorKind::ConnectionReset, "reset"}));
  }
  // With 3 resets the fourth request takes the answer. With 4 resets no fifth request is written,
  // so there is nothing to answer.
  if (resets < 4) {
    scripted.wait_written(static_cast<std::size_t>(resets + 1));
    scripted.connection->push(accounts_message("DU1"));
  }
  auto accounts = result.get();
  // One first request and at most three repeats: 3 resets give min(4, 4) = 4 frames, and 4 resets
  // give min(5, 4) = 4 as well.
  EXPECT_EQ(scripted.written().size(), static_cast<std::size_t>(std::min(resets + 1, 4)));
  return accounts;
}

TEST(ManagedAccounts, RepeatsAfterAConnectionResetAtMostThreeTimes) {
  auto third = accounts_after_resets(3);
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_EQ(*third, std::vector<std::string>{"DU1"});
  // The fourth reset finds no repeat left and reaches the caller as the connection error itself,
  // not as a time-out.
  auto fourth = accounts_after_resets(4);
  ASSERT_FALSE(fourth);
  EXPECT_TRUE(fourth.error().is<TwsError::ConnectionReset>());
}

TEST(OneShotRequests, ASilentPeerFailsAtTheDeadline) {
  ScriptedClient scripted;
  const auto started = std::chrono::steady_clock::now();
  auto accounts = tws_managed_accounts(*scripted.client, 50ms);
  ASSERT_FALSE(accounts);
  EXPECT_EQ(accounts.error().display(), "timed out after 0.05 s waiting for the managed accounts");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  auto time = tws_server_time(*scripted.client, 20ms);
  ASSERT_FALSE(time);
  EXPECT_EQ(time.error().display(), "timed out after 0.02 s waiting for the server time");
  // A late answer of the first request is not taken as the answer of the next one.
  scripted.connection->push(accounts_message("LATE"));
  // The late message must be routed before the next request starts; still waiting in the
  // connection, it could reach that request and be taken for its answer.
  scripted.wait_routed(1);
  auto next = std::async(std::launch::async, [&] { return tws_managed_accounts(*scripted.client, 5s); });
  // The two requests that timed out were written too, so this one is the third frame.
  scripted.wait_written(3);
  scripted.connection->push(accounts_message("DU9"));
  EXPECT_EQ(*next.get(), std::vector<std::string>{"DU9"});
}

TEST(OneShotRequests, NoticesAreSkippedAndErrorsEndTheWait) {
  ScriptedClient scripted;
  auto time = std::async(std::launch::async, [&] { return tws_server_time(*scripted.client, 5s); });
  scripted.wait_written(1);
  scripted.connection->push(testing::error_message(-1, 2104, "Market data farm connection is OK"));
  scripted.connection->push(proto_message(49, Pb().varint(1, 60)));
  EXPECT_EQ(*time.get(), std::chrono::sys_seconds(std::chrono::seconds(60)));
  auto failed = std::async(std::launch::async, [&] { return tws_server_time(*scripted.client, 5s); });
  scripted.wait_written(2);
  // Built like the notice above apart from code and text: 2104 leaves the wait running until the
  // time arrives, 1100 ends it with the server's text.
  scripted.connection->push(testing::error_message(-1, 1100, "Connectivity between IB and TWS has been lost."));
  auto error = failed.get();
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().display(), "[1100] Connectivity between IB and TWS has been lost.");
}

TEST(AccountItems, AccountUpdatesStream) {
  auto value = decode_account_update_item(
      proto_message(6, Pb().string(1, "NetLiquidation").string(2, "1000.5").string(3, "USD").string(4, "DU1")));
  ASSERT_TRUE(value);
  EXPECT_EQ(std::get<AccountValueEntry>(value->value),
            (AccountValueEntry{"NetLiquidation", "1000.5", "USD", std::string("DU1")}));
  // Only two fields are set, which shows the fallbacks: the contract becomes default_contract()
  // and the account is absent rather than empty. The position travels as text, so "12" becomes 12.
  auto portfolio = decode_account_update_item(proto_message(7, Pb().string(2, "12").f64(3, 1.5)));
  ASSERT_TRUE(portfolio);
  const auto& entry = std::get<PortfolioValueEntry>(portfolio->value);
  EXPECT_EQ(entry.contract, default_contract());
  EXPECT_EQ(entry.position, 12);
  EXPECT_EQ(entry.market_price, 1.5);
  EXPECT_FALSE(entry.account);
  auto time = decode_account_update_item(proto_message(8, Pb().string(1, "09:30")));
  EXPECT_EQ(std::get<AccountUpdate::UpdateTime>(time->value).time_stamp, "09:30");
  EXPECT_TRUE(std::holds_alternative<AccountUpdate::End>(decode_account_update_item(text_message({"54", "1", "DU1"}))->value));
  // UnexpectedResponse is the error that TypedSubscription::next skips, so a message of another
  // form or stream does not end the updates; the server error below is a different kind and does
  // end them.
  EXPECT_TRUE(decode_account_update_item(text_message({"6", "2", "k"})).error().is<TwsError::UnexpectedResponse>());
  EXPECT_TRUE(decode_account_update_item(proto_message(71)).error().is<TwsError::UnexpectedResponse>());
  EXPECT_EQ(decode_account_update_item(testing::error_message(-1, 321, "bad")).error().display(), "[321] bad");
  auto bad_contract = decode_account_update_item(proto_message(7, Pb().message(1, Pb().string(6, "X"))));
  EXPECT_EQ(bad_contract.error().display(), "parse error: 0 - X - unknown OptionRight");
}

// A position text that is no finite number does not fail the message: the entry is kept with
// position 0 and a non-empty unreadable_fields. That list tells "abc" from a real position of 0,
// so code that uses the position has to look at it.
TEST(AccountItems, PositionsAndAccountValuesPerAccount) {
  struct Case {
    const char* text;
    double position;
    bool readable;
  };
  for (const Case c : {Case{"-12.5", -12.5, true}, Case{"abc", 0, false}, Case{"nan", 0, false},
                       Case{"Infinity", 0, false}}) {
    SCOPED_TRACE(c.text);
    auto item = decode_positions_multi_item(
        proto_message(71, Pb().varint(1, 9000).string(2, "DU1").string(4, c.text).f64(5, 101.25)));
    ASSERT_TRUE(item);
    const auto& entry = std::get<PositionMultiEntry>(item->value);
    EXPECT_EQ(entry.position, c.position);
    EXPECT_EQ(entry.unreadable_fields.empty(), c.readable);
    EXPECT_EQ(entry.account, "DU1");
    EXPECT_EQ(entry.average_cost, 101.25);
    EXPECT_EQ(entry.contract, default_contract());
  }
  EXPECT_TRUE(std::holds_alternative<PositionMultiUpdate::End>(decode_positions_multi_item(proto_message(72))->value));
  EXPECT_TRUE(decode_positions_multi_item(proto_message(73)).error().is<TwsError::UnexpectedResponse>());
  // Field 3 is left out here and comes back as the empty second member of the entry.
  auto value = decode_account_update_multi_item(proto_message(
      73, Pb().varint(1, 9000).string(2, "DU1").string(4, "$LEDGER-TotalCashBalance").string(5, "5").string(6, "BASE")));
  EXPECT_EQ(std::get<AccountMultiValueEntry>(value->value),
            (AccountMultiValueEntry{"DU1", "", "$LEDGER-TotalCashBalance", "5", "BASE"}));
  EXPECT_TRUE(std::holds_alternative<AccountMultiUpdate::End>(decode_account_update_multi_item(proto_message(74))->value));
  EXPECT_EQ(decode_account_update_multi_item(testing::error_message(9000, 322, "x")).error().display(), "[322] x");
}

// The two multi streams are cancelled by request id and fail without one. Account updates have no
// id in their cancel message, so the bytes are the same whether an id is passed or not.
TEST(AccountCancels, MessagesAndTheirRequestIds) {
  EXPECT_EQ(encode_cancel_positions_multi(std::nullopt).error().display(), "InvalidArgument: Request ID required");
  EXPECT_EQ(encode_cancel_account_updates_multi(std::nullopt).error().display(),
            "InvalidArgument: Request ID required to encode cancel account updates multi");
  EXPECT_EQ(*encode_cancel_account_updates(std::nullopt), *encode_cancel_account_updates(9000));
}

TEST(AccountStreams, MultiRequestsNeedVersion103AndSendNothingBefore) {
  ScriptedClient old(102);
  auto values = tws_account_updates_multi(*old.client, std::string("DU1"), std::nullopt);
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().display(), "server version 103 required, got 102: models support");
  auto positions = tws_positions_multi(*old.client, std::string("DU1"), std::nullopt);
  ASSERT_FALSE(positions);
  EXPECT_EQ(positions.error().display(), "server version 103 required, got 102: models support");
  // The version check comes before any write, so a refused request leaves no frame. This also
  // shows that starting a client writes none, which the frame counts of the other tests rely on.
  EXPECT_TRUE(old.written().empty());
  ScriptedClient current(103);
  EXPECT_TRUE(tws_positions_multi(*current.client, std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace kestrova::tws
