// The request layer against the fake TWS server and its simulated broker, over real sockets on
// 127.0.0.1.
#include <gtest/gtest.h>

#include "tws/connection/client.h"
#include "tws/connection/tests/fake_tws_server.h"
#include "tws/connection/tests/test_support.h"
#include "tws/requests/accounts.h"
#include "tws/requests/market_data.h"
#include "tws/requests/order_requests.h"

namespace kestrova::tws {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeTwsServer;
using testing::frames_with_id;

// The contract as the fake broker knows it. It has a con_id and a primary exchange that aapl()
// leaves unset, so finding them in a result proves that they came from the server's answer.
const json kAapl = {{"symbol", "AAPL"}, {"con_id", 265598}, {"sec_type", "STK"}, {"exchange", "SMART"},
                    {"primary_exch", "NASDAQ"}, {"currency", "USD"}};

// Sent to the client when it connects. Tests that build their own connection script need it too,
// since the client cannot finish connecting without one.
json handshake() { return {{"server_version", 222}, {"connection_time", "20240102 09:30:00 US/Eastern"}}; }

// Both arguments are taken by value, so filling in handshakes changes a private copy. A connection
// that already has a handshake keeps it, and the default list is a single connection without any
// script of its own.
json with_broker(json broker, json connections = json::array({json::object()})) {
  for (auto& connection : connections) {
    if (!connection.contains("handshake")) connection["handshake"] = handshake();
  }
  return {{"broker", std::move(broker)}, {"connections", std::move(connections)}};
}

// A client that reconnects at once after a lost connection.
std::unique_ptr<TwsApiClient> connect(const FakeTwsServer& fake, std::int32_t client_id = 3) {
  ConnectionOptions options;
  // Replaces the wait between connection attempts. It returns true at once without sleeping, so
  // the reconnect tests do not spend time in back-off.
  options.sleeper = [](std::chrono::milliseconds, const Interrupter&) { return true; };
  auto client = tws_connect(fake.address(), client_id, options);
  // The error is read only when the expectation fails, since gtest evaluates the streamed message
  // just then. The caller receives a null pointer in that case, so each test asserts on the client
  // before using it. Tests also create the fake first, which means that the client is destroyed
  // before its server.
  EXPECT_TRUE(client) << client.error().display();
  return client ? std::move(*client) : nullptr;
}

// Leaves the con_id and the primary exchange unset, unlike kAapl, which has both.
TwsContract aapl() { return stock_contract({"AAPL", "SMART", "USD", std::nullopt, std::nullopt}); }

// The next item of a stream; anything else ends the test with what came instead. The budget only
// bounds a failure: on a busy machine the fake may take seconds to answer.
template <class Item>
Item next_item(TypedSubscription<Item>& stream, std::chrono::milliseconds budget = 30s) {
  // Reports a wrong read by throwing, because the function has to return an item and the ASSERT
  // macros work only in functions that return void. gtest turns the exception into a failure of
  // the running test, so callers can use the result without a check.
  auto read = stream.next(budget);
  if (auto* item = std::get_if<Item>(&read)) return std::move(*item);
  std::string what = "end of the stream";
  if (auto* error = std::get_if<TwsError>(&read)) what = "error: " + error->display();
  if (auto* notice = std::get_if<Notice>(&read)) what = "notice: " + notice->display();
  throw std::runtime_error("expected an item, got " + what);
}

// Gives the spelling the fake uses in its events, lower case and without spaces, so 0xCE becomes
// "ce" and the results can be compared as strings.
std::string lower_hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Unlike next_item, this one does not throw. An item, a notice or the end of the stream is
// recorded as a failure, and the NotImplemented error that is returned then gives the caller
// something to compare, so the test runs on.
template <class Item>
TwsError next_error(TypedSubscription<Item>& stream, std::chrono::milliseconds budget = 30s) {
  auto read = stream.next(budget);
  if (auto* error = std::get_if<TwsError>(&read)) return *error;
  ADD_FAILURE() << "expected an error, got read kind " << read.index();
  return TwsError(TwsError::NotImplemented{});
}

// Hex of the frames of one request kind that the fake received, in order.
std::vector<std::string> received(const FakeTwsServer& fake, int wire_id) {
  std::vector<std::string> out;
  for (const auto& e : fake.events()) {
    // The defaults given to value() let events without an id or a type pass through unmatched
    // instead of throwing. Frames of all connections are gathered together; tests that need them
    // apart use frames_with_id, which takes the connection number.
    if (e.value("event", "") == "frame" && e.value("id", 0) == wire_id) out.push_back(e["hex"]);
  }
  return out;
}

// Frames reach the fake some time after the client has sent them, so a test has to wait before it
// reads the list. This waits for at least count frames, and an exact comparison afterwards is what
// catches surplus ones.
bool wait_received(const FakeTwsServer& fake, int wire_id, std::size_t count) {
  return fake.wait_for([&](const std::vector<json>& events) {
    std::size_t n = 0;
    for (const auto& e : events) n += e.value("event", "") == "frame" && e.value("id", 0) == wire_id;
    return n >= count;
  });
}

// ---- accounts ----

TEST(RequestsIntegration, ManagedAccountsAreAskedAgainAfterAConnectionReset) {
  // The first connection is closed as soon as the request arrives, and the second has no such rule
  // and answers. The script names the request by its plain number 17, while on the wire it is 217,
  // because protobuf messages carry ids raised by 200.
  const json first = {{"on", json::array({{{"kind", 17}, {"reply", json::array({{{"close", true}}})}}})}};
  FakeTwsServer fake(with_broker({{"accounts", {"DU1", "DU2"}}}, json::array({first, json::object()})));
  auto client = connect(fake);
  ASSERT_TRUE(client);
  auto accounts = tws_managed_accounts(*client, 10s);
  ASSERT_TRUE(accounts) << accounts.error().display();
  EXPECT_EQ(*accounts, (std::vector<std::string>{"DU1", "DU2"}));
  // One request on each connection shows that the call repeated itself exactly once, without the
  // test asking again.
  EXPECT_EQ(frames_with_id(fake.events(), 0, 217), 1);
  EXPECT_EQ(frames_with_id(fake.events(), 1, 217), 1);
}

TEST(RequestsIntegration, ServerTimeAndAccountUpdates) {
  // The numbers are given partly as text and partly as JSON numbers. The account values must stay
  // text in the result, while the position "10" must arrive as a number.
  const json broker = {
      {"accounts", {"DU1"}},
      {"server_time", 1704205800},
      {"account_values", json::array({{{"key", "NetLiquidation"}, {"value", "100000.5"}, {"currency", "USD"}, {"account", "DU1"}},
                                      {{"key", "TotalCashValue"}, {"value", "2500"}, {"currency", "USD"}, {"account", "DU1"}}})},
      {"portfolio", json::array({{{"account", "DU1"}, {"contract", kAapl}, {"position", "10"}, {"market_price", 150.25},
                                  {"market_value", 1502.5}, {"average_cost", 140}, {"unrealized_pnl", 102.5},
                                  {"realized_pnl", 0}}})},
      {"account_update_time", "09:31"}};
  FakeTwsServer fake(with_broker(broker));
  auto client = connect(fake);
  ASSERT_TRUE(client);
  auto time = tws_server_time(*client);
  ASSERT_TRUE(time) << time.error().display();
  EXPECT_EQ(time->time_since_epoch(), std::chrono::seconds(1704205800));
  {
    // The inner scope ends the subscription, and that is what sends the second 206 frame checked
    // below. The reads follow the order in which the fake sends its data: two values, the
    // portfolio entry, the update time and then the end marker.
    auto updates = tws_account_updates(*client, "DU1");
    ASSERT_TRUE(updates);
    EXPECT_EQ(std::get<AccountValueEntry>(next_item(*updates).value),
              (AccountValueEntry{"NetLiquidation", "100000.5", "USD", std::string("DU1")}));
    EXPECT_EQ(std::get<AccountValueEntry>(next_item(*updates).value).key, "TotalCashValue");
    const auto portfolio = std::get<PortfolioValueEntry>(next_item(*updates).value);
    EXPECT_EQ(portfolio.contract.symbol, "AAPL");
    EXPECT_EQ(portfolio.contract.con_id, 265598);
    EXPECT_EQ(portfolio.position, 10);
    EXPECT_EQ(portfolio.market_value, 1502.5);
    EXPECT_EQ(std::get<AccountUpdate::UpdateTime>(next_item(*updates).value).time_stamp, "09:31");
    EXPECT_TRUE(std::holds_alternative<AccountUpdate::End>(next_item(*updates).value));
  }
  // The unsubscribe is written when the stream is dropped and may still be on its way, so the test
  // waits for both frames before it compares them.
  ASSERT_TRUE(wait_received(fake, 206, 2));
  EXPECT_EQ(received(fake, 206), (std::vector<std::string>{"000000ce08011203445531", "000000ce0800"}));
}

TEST(RequestsIntegration, PositionsAndAccountValuesPerAccountWithTheirCancels) {
  // Three position rows yield two entries. The DU2 row does not belong to the requested account,
  // and the row whose position is "n/a" must still be delivered.
  const json broker = {
      {"accounts", {"DU1", "DU2"}},
      {"positions", json::array({{{"account", "DU1"}, {"contract", kAapl}, {"position", "25"}, {"avg_cost", 151.5}},
                                 {{"account", "DU2"}, {"contract", kAapl}, {"position", "1"}, {"avg_cost", 1}},
                                 {{"account", "DU1"}, {"contract", kAapl}, {"position", "n/a"}, {"avg_cost", 1}}})},
      {"account_updates_multi",
       json::array({{{"account", "DU1"}, {"key", "$LEDGER-TotalCashBalance"}, {"value", "2500"}, {"currency", "BASE"}},
                    {{"account", "DU1"}, {"key", "NetLiquidationByCurrency"}, {"value", "9000"}, {"currency", "USD"}}})}};
  FakeTwsServer fake(with_broker(broker));
  auto client = connect(fake);
  ASSERT_TRUE(client);
  std::int32_t positions_id = 0;
  {
    auto positions = tws_positions_multi(*client, std::string("DU1"), std::nullopt);
    ASSERT_TRUE(positions);
    // Kept outside the scope because the stream is gone by the time its cancel frame is checked.
    positions_id = *positions->request_id();
    const auto first = std::get<PositionMultiEntry>(next_item(*positions).value);
    EXPECT_EQ(first.account, "DU1");
    EXPECT_EQ(first.position, 25);
    EXPECT_EQ(first.average_cost, 151.5);
    EXPECT_EQ(first.contract.primary_exch, "NASDAQ");
    // A number that cannot be read does not end the stream or drop the row. The entry arrives with
    // the name of the field listed, so a caller has to look at unreadable_fields before relying on
    // the position.
    const auto unreadable = std::get<PositionMultiEntry>(next_item(*positions).value);
    EXPECT_EQ(unreadable.unreadable_fields, std::vector<std::string>{"position"});
    EXPECT_TRUE(std::holds_alternative<PositionMultiUpdate::End>(next_item(*positions).value));
  }
  std::int32_t values_id = 0;
  {
    auto values = tws_account_updates_multi(*client, std::string("DU1"), std::nullopt);
    ASSERT_TRUE(values);
    values_id = *values->request_id();
    EXPECT_EQ(std::get<AccountMultiValueEntry>(next_item(*values).value),
              (AccountMultiValueEntry{"DU1", "", "$LEDGER-TotalCashBalance", "2500", "BASE"}));
    EXPECT_EQ(std::get<AccountMultiValueEntry>(next_item(*values).value).key, "NetLiquidationByCurrency");
    EXPECT_TRUE(std::holds_alternative<AccountMultiUpdate::End>(next_item(*values).value));
  }
  // Waiting for the second cancel is enough for both. The positions stream was dropped earlier on
  // the same connection, so its frame 275 arrives before 277.
  ASSERT_TRUE(wait_received(fake, 277, 1));
  // Writes an id the way it appears after the 08 tag; 9000, for example, gives a846. The ids are
  // taken from the streams so that the test does not depend on where the client starts counting.
  const auto id_hex = [](std::int32_t id) {
    Bytes body;
    put_varint(body, static_cast<std::uint64_t>(id));
    return lower_hex(body);
  };
  EXPECT_EQ(received(fake, 275), std::vector<std::string>{"0000011308" + id_hex(positions_id)});
  EXPECT_EQ(received(fake, 277), std::vector<std::string>{"0000011508" + id_hex(values_id)});
}

// ---- contracts and market data ----

TEST(RequestsIntegration, ContractDetailsRecordsEmptyListsAndErrors) {
  // Works on a copy, so kAapl stays unchanged for the other tests. The tick size is given as text
  // and must come back as the number 0.01, and the order types must be split at the comma.
  json stock = kAapl;
  stock["long_name"] = "APPLE INC";
  stock["min_tick"] = "0.01";
  stock["order_types"] = "LMT,MKT";
  const json broker = {{"contracts", json::array({stock})},
                       {"contract_errors", {{"BAD", {{"code", 200}, {"msg", "No security definition has been found for the request"}}}}}};
  FakeTwsServer fake(with_broker(broker));
  auto client = connect(fake);
  ASSERT_TRUE(client);
  auto details = tws_contract_details(*client, aapl());
  ASSERT_TRUE(details) << details.error().display();
  ASSERT_EQ(details->size(), 1u);
  EXPECT_EQ((*details)[0].contract.con_id, 265598);
  EXPECT_EQ((*details)[0].contract.primary_exch, "NASDAQ");
  EXPECT_EQ((*details)[0].long_name, "APPLE INC");
  EXPECT_EQ((*details)[0].min_tick, 0.01);
  EXPECT_EQ((*details)[0].order_types, (std::vector<std::string>{"LMT", "MKT"}));

  // An error reply ends this request with that error, shown as the code in brackets and then the
  // text. It is made on the same client as the successful request before it.
  auto bad = tws_contract_details(*client, stock_contract({"BAD", "SMART", "USD", std::nullopt, std::nullopt}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "[200] No security definition has been found for the request");

  // This fake has no broker data and answers request 9 with nothing but message 52, the end of the
  // contract details, whose first field is filled from $id with the id of the request. An end
  // without any record before it must count as success with an empty list, not as an error.
  FakeTwsServer ends_first(with_broker(
      json::object(),
      json::array({{{"on", json::array({{{"kind", 9},
                                          {"reply", json::array({{{"send", {{"proto", 52}, {"body", json::array({{{"n", 1}, {"varint", "$id"}}})}}}}})}}})}}})));
  auto other = connect(ends_first);
  ASSERT_TRUE(other);
  auto empty = tws_contract_details(*other, aapl());
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());
}

TEST(RequestsIntegration, MarketDataRealtimeRefusedThenDelayedWithEveryItemKind) {
  // The ticks cover each form the client tells apart: a price with a size, a price alone, a size,
  // a text, a generic value and an option computation. The broker is given delayed quotes only,
  // which is why the realtime request is refused.
  const json delayed = json::array({
      {{"price", 66}, {"value", 150.25}, {"size", "300"}, {"attr", 1}},
      {{"price", 75}, {"value", 149.0}},
      {{"size", 74}, {"value", "12000"}},
      {{"string", 88}, {"value", "1704205800"}},
      {{"generic", 90}, {"value", 0.0}},
      {{"option", 83}, {"implied_vol", 0.25}, {"delta", 0.5}, {"und_price", 150.0}, {"tick_attrib", 0}},
  });
  const json broker = {{"quotes", {{"AAPL", {{"delayed", delayed}, {"params", {{"min_tick", "0.01"}, {"bbo_exchange", "9c0001"}, {"snapshot_permissions", 3}}}}}}}};
  FakeTwsServer fake(with_broker(broker));
  auto client = connect(fake);
  ASSERT_TRUE(client);
  TwsContract contract = aapl();
  contract.con_id = 265598;
  contract.primary_exch = "NASDAQ";

  ASSERT_TRUE(tws_market_data_type(*client, 1));
  // Both ids are saved here because their streams are gone when the cancel frames are compared.
  std::int32_t realtime_id = 0;
  {
    auto realtime = tws_request_market_data({{}, client.get(), contract, true, false});
    ASSERT_TRUE(realtime);
    realtime_id = *realtime->request_id();
    // The refusal arrives as an error on the stream and not as a failure of the request call,
    // which has already succeeded by then. It also ends the stream.
    EXPECT_EQ(next_error(*realtime).display(), "[354] Requested market data is not subscribed.");
    EXPECT_TRUE(realtime->ended());
  }
  // The data type applies to the requests that follow it, so it has to be changed before the
  // second subscription is opened.
  ASSERT_TRUE(tws_market_data_type(*client, 3));
  std::int32_t delayed_id = 0;
  std::vector<MarketDataItem> items;
  {
    auto stream = tws_request_market_data({{}, client.get(), contract, true, false});
    ASSERT_TRUE(stream);
    delayed_id = *stream->request_id();
    // Nine items are due: the request parameters, the data type, the six ticks and the end of the
    // snapshot.
    for (int k = 0; k < 9; ++k) items.push_back(next_item(*stream));
  }
  using Item = MarketDataItem;
  ASSERT_EQ(items.size(), 9u);
  EXPECT_EQ(items[0], (Item{Item::RequestParameters{"9c0001", 0.01, 3}}));
  EXPECT_EQ(items[1], Item{Item::MarketDataType{3}});
  // Tick 66 carries a size, so it becomes a single item that pairs the price type with the
  // matching size type 69. The attribute value 1 sets only the first of the three flags. Tick 75
  // below has no size and stays a plain price.
  EXPECT_EQ(items[2],
            (Item{Item::PriceSize{tick_type_from_id(66), tick_type_from_id(69), 150.25, 300, {true, false, false}}}));
  EXPECT_EQ(market_tick_type_name(std::get<Item::PriceSize>(items[2].value).price_tick_type), "Delayed Bid");
  EXPECT_EQ(items[3], (Item{Item::Price{tick_type_from_id(75), 149.0, {}}}));
  EXPECT_EQ(items[4], (Item{Item::Size{tick_type_from_id(74), 12000}}));
  EXPECT_EQ(items[5], (Item{Item::Text{tick_type_from_id(88), "1704205800"}}));
  EXPECT_EQ(items[6], (Item{Item::Generic{tick_type_from_id(90), 0}}));
  const auto& option = std::get<OptionComputation>(items[7].value);
  EXPECT_EQ(option.implied_vol, 0.25);
  EXPECT_EQ(option.und_price, 150.0);
  // The broker sends no gamma, and the missing value must be absent and not zero. The generic tick
  // above is the opposite case, a zero that was sent and is kept.
  EXPECT_FALSE(option.gamma);
  EXPECT_EQ(items[8], Item{Item::SnapshotEnd{}});
  // Both streams were cancelled when dropped: CancelMarketData with their request ids.
  ASSERT_TRUE(wait_received(fake, 202, 2));
  // The refused stream had already ended with an error, yet dropping it still sent a cancel.
  const auto cancels = received(fake, 202);
  ASSERT_EQ(cancels.size(), 2u);
  const auto market_data_type_requests = received(fake, 259);
  EXPECT_EQ(market_data_type_requests, (std::vector<std::string>{"000001030801", "000001030803"}));
  // Builds the whole frame for one id: 202 as four big-endian bytes, the key 08 and the varint.
  // For 9000 that gives 000000ca08a846.
  const auto cancel_of = [](std::int32_t id) {
    Bytes out;
    put_be32(out, 202);
    put_key(out, 1, WireType::Varint);
    put_varint(out, static_cast<std::uint64_t>(id));
    return lower_hex(out);
  };
  EXPECT_EQ(cancels[0], cancel_of(realtime_id));
  EXPECT_EQ(cancels[1], cancel_of(delayed_id));
}

TEST(RequestsIntegration, EveryOneShotRequestFailsAtItsDeadlineWhenThePeerIsSilent) {
  // Has no broker and sends just what connecting needs: the handshake, then a next order id and
  // the account list. The later requests for those same two things must wait for a fresh answer
  // and time out, not return what arrived at the start.
  FakeTwsServer fake(json{{"connections", json::array({{{"handshake", handshake()},
                                                          {"after_start", json::array({{{"send", {{"next_valid_id", 1}}}},
                                                                                       {{"send", {{"managed_accounts", "DU1"}}}}})}}})}});
  auto client = connect(fake);
  ASSERT_TRUE(client);
  struct Case {
    const char* name;
    std::function<std::optional<TwsError>()> call;
    const char* text;
  };
  // Brings results of different types to one form. A call that succeeded gives nothing, which the
  // assertion in the loop then reports.
  const auto error_of = [](const auto& result) -> std::optional<TwsError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::vector<Case> cases = {
      {"managed accounts", [&] { return error_of(tws_managed_accounts(*client, 200ms)); },
       "timed out after 0.2 s waiting for the managed accounts"},
      {"server time", [&] { return error_of(tws_server_time(*client, 200ms)); },
       "timed out after 0.2 s waiting for the server time"},
      {"contract details", [&] { return error_of(tws_contract_details(*client, aapl(), 200ms)); },
       "timed out after 0.2 s waiting for the contract details"},
      {"next order id", [&] { return error_of(tws_next_order_id(*client, 200ms)); },
       "timed out after 0.2 s waiting for the next valid order id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A steady clock is not moved by changes of the system time. The lower bound of 200 ms shows
    // that the call really waited and did not fail early with the same text.
    const auto started = std::chrono::steady_clock::now();
    const auto error = c.call();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display(), c.text);
    const auto* io = error->get_if<TwsError::Io>();
    ASSERT_TRUE(io);
    EXPECT_EQ(io->error.kind, IoErrorKind::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  }
}

// ---- orders ----

OrderTicket limit_buy(double quantity, double price) {
  OrderTicket t;
  t.action = OrderAction::BUY;
  t.quantity = quantity;
  t.order_type = OrderKind::LMT;
  t.limit_price = price;
  t.transmit = true;
  t.outside_rth = true;
  // Unlike the ticket in the encoding test, this one names an account, which adds the five bytes
  // 62 03 44 55 31 to the order on the wire.
  t.account = "DU1";
  return t;
}

TEST(RequestsIntegration, PlaceToPartialFillToFillWithExecutionsAndCommissions) {
  // Each status step yields an open order followed by a status. A fill yields an execution, a
  // commission and a status, and the fill that completes the order is followed by one more open
  // order. The word rest stands for what is left, here 100 - 40 = 60.
  const json plan = json::array({{{"status", "PreSubmitted"}}, {{"status", "Submitted"}},
                                 {{"fill", 40}, {"price", 10.25}}, {{"fill", "rest"}, {"price", 10.5}}});
  FakeTwsServer fake(with_broker({{"accounts", {"DU1"}}, {"next_order_id", 17}, {"order_plans", json::array({plan})}}));
  auto client = connect(fake);
  ASSERT_TRUE(client);
  auto order_id = tws_next_order_id(*client);
  ASSERT_TRUE(order_id) << order_id.error().display();
  EXPECT_EQ(*order_id, 17);
  auto order = build_order_checked(limit_buy(100, 10.5));
  ASSERT_TRUE(order);
  // Set on the finished order because the ticket helper does not fill it in. It must come back in
  // the open orders and in the executions, and it shows up in the bytes at the end.
  order->order_ref = "zrk_prod_test";
  auto stream = tws_place_order(*client, *order_id, aapl(), *order);
  ASSERT_TRUE(stream) << stream.error().display();

  std::vector<std::string> kinds;
  std::vector<TwsOrderStatus> statuses;
  std::vector<TwsExecutionData> executions;
  std::vector<TwsCommissionReport> commissions;
  // Stops at the Filled status, which is the tenth update. The limit of 20 keeps a wrong sequence
  // from looping on until a read runs out of time.
  for (int k = 0; k < 20 && (statuses.empty() || statuses.back().status != OrderStatusKind::Filled); ++k) {
    auto update = next_item(*stream);
    // The kinds go into one list so that the order across record types can be checked, and the
    // records go into lists of their own for their values. The last branch takes whatever is not
    // matched above, which is the commission report.
    std::visit(
        [&](const auto& record) {
          using R = std::decay_t<decltype(record)>;
          if constexpr (std::is_same_v<R, TwsOrderStatus>) {
            kinds.push_back("status " + std::string(order_status_kind_name(record.status)));
            statuses.push_back(record);
          } else if constexpr (std::is_same_v<R, TwsOrderData>) {
            kinds.push_back("open " + std::string(order_status_kind_name(record.order_state.status)));
            EXPECT_EQ(record.order_id, 17);
            EXPECT_EQ(record.order.order_ref, "zrk_prod_test");
            EXPECT_EQ(record.order.lmt_price, 10.5);
          } else if constexpr (std::is_same_v<R, TwsExecutionData>) {
            kinds.push_back("execution");
            executions.push_back(record);
          } else {
            kinds.push_back("commission");
            commissions.push_back(record);
          }
        },
        update.value);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"open PreSubmitted", "status PreSubmitted", "open Submitted",
                                             "status Submitted", "execution", "commission", "status Submitted",
                                             "execution", "commission", "status Filled"}));
  ASSERT_EQ(executions.size(), 2u);
  EXPECT_EQ(executions[0].execution.shares, 40);
  EXPECT_EQ(executions[0].execution.side, ExecutionSide::Bought);
  EXPECT_EQ(executions[0].execution.order_ref, "zrk_prod_test");
  EXPECT_EQ(executions[0].execution.client_id, 3);
  EXPECT_EQ(executions[1].execution.cum_qty, 100);
  EXPECT_EQ(commissions[0].exec_id, executions[0].execution.exec_id);
  // Guards the index just below, which reads the status before the last one. That is the status
  // after the first fill, with 40 filled and 60 remaining.
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[statuses.size() - 2].filled, 40);
  EXPECT_EQ(statuses[statuses.size() - 2].remaining, 60);
  EXPECT_EQ(statuses.back().filled, 100);
  // The average is weighted by quantity: (410 + 630) / 100 = 10.4. The comparison allows for
  // rounding in the last digits of the double.
  EXPECT_DOUBLE_EQ(*statuses.back().avg_fill_price, (40 * 10.25 + 60 * 10.5) / 100);
  // The open order that reports the completion comes after the Filled status, so the loop has left
  // it unread.
  auto final_open = next_item(*stream);
  EXPECT_EQ(std::get<TwsOrderData>(final_open.value).order_state.status, OrderStatusKind::Filled);

  // The bytes of the PlaceOrder request as the fake received them.
  const auto placed = received(fake, 203);
  ASSERT_EQ(placed.size(), 1u);
  // The order message is 73 bytes (0x49): the 52 of the plain limit order in the encoding test, 5
  // for the account and 16 for the order reference, whose 13 characters follow a two-byte key and
  // a length.
  EXPECT_EQ(placed[0],
            "000000cb0811"
            "1217" "12044141504c" "1a0353544b" "4205534d415254" "5203555344"
            "1a49" "2a03425559" "3203313030" "3800" "42034c4d54" "490000000000002540" "5a03444159" "6203445531"
            "980101" "e2010d7a726b5f70726f645f74657374" "900401" "c004ffffffffffffffffff01" "a00700");
}

TEST(RequestsIntegration, CancelAndTheOpenAndCompletedListings) {
  // The plans are used up in the order in which orders are placed: 30 fills at once, while 31 and
  // 32 stay open until they are cancelled. This leaves one filled, one cancelled and one working
  // order for the listings.
  const json broker = {{"accounts", {"DU1"}},
                       {"next_order_id", 30},
                       {"order_plans", json::array({json::array({{{"status", "Submitted"}}, {{"fill", "rest"}}}),
                                                    json::array({{{"status", "Submitted"}}, {{"wait_cancel", true}}}),
                                                    json::array({{{"status", "Submitted"}}, {{"wait_cancel", true}}})})}};
  FakeTwsServer fake(with_broker(broker));
  auto client = connect(fake);
  ASSERT_TRUE(client);
  auto order = build_order_checked(limit_buy(5, 20));
  ASSERT_TRUE(order);
  {
    auto filled = tws_place_order(*client, 30, aapl(), *order);
    ASSERT_TRUE(filled);
    // Reading all six updates makes sure that order 30 is complete before the next one is placed.
    for (int k = 0; k < 6; ++k) next_item(*filled);  // open, status, execution, commission, status, open
  }
  auto resting = tws_place_order(*client, 31, aapl(), *order);
  ASSERT_TRUE(resting);
  next_item(*resting);
  EXPECT_EQ(std::get<TwsOrderStatus>(next_item(*resting).value).status, OrderStatusKind::Submitted);
  auto second_resting = tws_place_order(*client, 32, aapl(), *order);
  ASSERT_TRUE(second_resting);
  next_item(*second_resting);
  next_item(*second_resting);

  // The cancel opens a stream of its own for order 31 and takes over the updates that went to the
  // placing stream.
  auto cancel = tws_cancel_order(*client, 31, "");
  ASSERT_TRUE(cancel) << cancel.error().display();
  EXPECT_EQ(next_item(*cancel).status.status, OrderStatusKind::PendingCancel);
  const auto cancelled = next_item(*cancel).status;
  EXPECT_EQ(cancelled.status, OrderStatusKind::Cancelled);
  EXPECT_EQ(cancelled.order_id, 31);
  // The broker confirms a cancellation with code 202, and the stream delivers this as an error
  // although the cancel succeeded. Callers have to treat it as the normal last message.
  EXPECT_EQ(next_error(*cancel).display(), "[202] Order Canceled - reason:");
  // The placed order's stream lost its registration to the cancel stream.
  EXPECT_TRUE(std::holds_alternative<StreamEnd>(resting->next(100ms)));

  // This gives up the client's stream and does not cancel the order: 32 is still listed as open
  // below, and the one CancelOrder frame at the end is for 31.
  second_resting->cancel_subscription();
  auto open = tws_all_open_orders(*client);
  ASSERT_TRUE(open);
  // Only order 32 is still working. It is reported like a live order, first the open order and
  // then its status, and the end of the list follows.
  const auto listed = std::get<TwsOrderData>(next_item(*open).value);
  EXPECT_EQ(listed.order_id, 32);
  EXPECT_EQ(listed.order_state.status, OrderStatusKind::Submitted);
  EXPECT_EQ(std::get<TwsOrderStatus>(next_item(*open).value).order_id, 32);
  EXPECT_TRUE(std::holds_alternative<StreamEnd>(open->next(5s)));
  EXPECT_TRUE(open->ended());

  auto completed = tws_completed_orders(*client, true);
  ASSERT_TRUE(completed);
  std::vector<std::pair<std::int32_t, OrderStatusKind>> done;
  for (int k = 0; k < 2; ++k) {
    const auto data = std::get<TwsOrderData>(next_item(*completed).value);
    done.emplace_back(data.order.order_id, data.order_state.status);
    // Completed orders arrive without an order id beside them, which is reported as -1. The id has
    // to be read from the order record itself, as the line above does.
    EXPECT_EQ(data.order_id, -1);
  }
  EXPECT_EQ(done, (std::vector<std::pair<std::int32_t, OrderStatusKind>>{{30, OrderStatusKind::Filled},
                                                                         {31, OrderStatusKind::Cancelled}}));
  EXPECT_TRUE(std::holds_alternative<StreamEnd>(completed->next(5s)));
  // The frame is 204 with order id 31 (0x1f) and an empty nested message.
  EXPECT_EQ(received(fake, 204), std::vector<std::string>{"000000cc081f1200"});
}

TEST(RequestsIntegration, ExecutionsAndCompletedOrdersSurviveAReconnect) {
  // Fills 2 and then the remaining 3 of the 5 shares, and closes the connection after a short
  // pause. The orders and executions belong to the fake's broker and not to a connection, so they
  // can still be queried afterwards.
  const json plan = json::array({{{"status", "Submitted"}}, {{"fill", 2}, {"price", 99.5}}, {{"fill", "rest"}, {"price", 99.75}},
                                 {{"sleep", 0.2}}, {{"close", true}}});
  FakeTwsServer fake(with_broker({{"accounts", {"DU1"}}, {"order_plans", json::array({plan})}}));
  auto client = connect(fake);
  ASSERT_TRUE(client);
  auto order = build_order_checked(limit_buy(5, 100));
  ASSERT_TRUE(order);
  auto stream = tws_place_order(*client, 7, aapl(), *order);
  ASSERT_TRUE(stream);
  // Two updates for the submission, three for each fill and a final open order make nine. They are
  // all read first, so that the next read meets the reset.
  for (int k = 0; k < 9; ++k) next_item(*stream);
  // The fake closes the connection; the order stream learns of the reset and the client reconnects.
  EXPECT_TRUE(next_error(*stream).is<TwsError::ConnectionReset>());
  // Connections are counted from 0, so this waits for the second one to send 271, the message with
  // which a client starts its API session. It shows that the client has come back without being
  // asked to.
  ASSERT_TRUE(fake.wait_for([](const std::vector<json>& events) {
    for (const auto& e : events) {
      if (e.value("conn", -1) == 1 && e.value("event", "") == "frame" && e.value("id", 0) == 271) return true;
    }
    return false;
  }));
  TwsExecutionFilter filter;
  filter.client_id = 3;
  filter.account_code = "DU1";
  filter.last_n_days = 1;
  std::vector<double> cumulative;
  // The fake can see the start message before the client has finished opening the session, so a
  // request may still be refused. Up to 50 attempts with 20 ms between them allow about one second
  // for it.
  for (int attempt = 0; attempt < 50 && cumulative.empty(); ++attempt) {
    auto executions = tws_executions(*client, filter);
    if (!executions) {
      std::this_thread::sleep_for(20ms);  // still re-opening the session
      continue;
    }
    for (;;) {
      // A read that runs out of time also returns StreamEnd, so leaving the loop does not prove
      // that the list was complete. The check of ended() after the loop tells the two cases apart.
      auto read = executions->next(5s);
      if (std::holds_alternative<StreamEnd>(read)) break;
      ASSERT_TRUE(std::holds_alternative<ExecutionsItem>(read)) << read.index();
      const auto& item = std::get<ExecutionsItem>(read);
      if (const auto* data = std::get_if<TwsExecutionData>(&item.value)) cumulative.push_back(data->execution.cum_qty);
    }
    EXPECT_TRUE(executions->ended());
  }
  // The cumulative quantities are 2 after the first fill and 2 + 3 = 5 after the second.
  EXPECT_EQ(cumulative, (std::vector<double>{2, 5}));
  auto completed = tws_completed_orders(*client, true);
  ASSERT_TRUE(completed);
  EXPECT_EQ(std::get<TwsOrderData>(next_item(*completed).value).order_state.status, OrderStatusKind::Filled);
  EXPECT_TRUE(std::holds_alternative<StreamEnd>(completed->next(5s)));
  // Just one executions request reached the new connection, so the attempts that were refused
  // while it was opening wrote nothing to it.
  EXPECT_EQ(frames_with_id(fake.events(), 1, 207), 1);
}

// Each block has its own fake and client, so one ending cannot affect the next. The order is built
// once and reused, since placing it takes the order id as a separate argument.
TEST(RequestsIntegration, RejectionsReadOnlySilenceAndDisconnectsMidOrder) {
  auto order = build_order_checked(limit_buy(1, 5));
  ASSERT_TRUE(order);
  {
    FakeTwsServer fake(with_broker({{"order_plans", json::array({json::array({{{"reject", "price too far"}}})})}}));
    auto client = connect(fake);
    ASSERT_TRUE(client);
    auto stream = tws_place_order(*client, 1, aapl(), *order);
    ASSERT_TRUE(stream);
    // Placing succeeds as soon as the request is written. A rejection is learned from the first
    // read, as code 201 with the broker's reason attached, and it ends the stream.
    const TwsError rejected = next_error(*stream);
    EXPECT_EQ(rejected.display(), "[201] Order rejected - reason:price too far");
    EXPECT_TRUE(stream->ended());
  }
  {
    FakeTwsServer fake(with_broker({{"read_only", true}}));
    auto client = connect(fake);
    ASSERT_TRUE(client);
    auto stream = tws_place_order(*client, 1, aapl(), *order);
    ASSERT_TRUE(stream);
    const TwsError refused = next_error(*stream);
    // Only the code of the refusal is compared, so the test does not depend on the wording of the
    // text.
    const auto* notice = refused.get_if<TwsError::ServerNotice>();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->notice.code, 321);
  }
  {
    FakeTwsServer fake(with_broker({{"order_plans", json::array({json::array({{{"status", "Submitted"}}, {{"silent", true}}})})}}));
    auto client = connect(fake);
    ASSERT_TRUE(client);
    auto stream = tws_place_order(*client, 1, aapl(), *order);
    ASSERT_TRUE(stream);
    next_item(*stream);
    next_item(*stream);
    // Both updates of the submitted status have been read, so nothing is left to deliver and the
    // read gives up after 300 ms.
    EXPECT_TRUE(std::holds_alternative<StreamEnd>(stream->next(300ms)));
    EXPECT_FALSE(stream->ended());  // a silent peer ends one read, not the stream
  }
  {
    FakeTwsServer fake(with_broker({{"order_plans", json::array({json::array({{{"status", "Submitted"}}, {{"close", true}}})})}}));
    auto client = connect(fake);
    ASSERT_TRUE(client);
    auto stream = tws_place_order(*client, 1, aapl(), *order);
    ASSERT_TRUE(stream);
    next_item(*stream);
    next_item(*stream);
    // A lost connection, in contrast to silence, is reported as an error and ends the stream for
    // good. The client may reconnect, but a caller has to look the order up again through the
    // listings or executions.
    EXPECT_TRUE(next_error(*stream).is<TwsError::ConnectionReset>());
    EXPECT_TRUE(stream->ended());
  }
}

}  // namespace
}  // namespace kestrova::tws
