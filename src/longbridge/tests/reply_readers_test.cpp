/*
 * Checks the functions that turn broker replies into values or into one exact error text, using
 * JSON literals and no network. It goes from the small rules, decimal texts and the reply
 * envelope, through the judging of status and body, up to account balances, positions, quote
 * symbols and orders. Many tests are tables that start from a valid reply and spoil one field, or
 * two at once to show which is checked first. The error texts are compared in full, so both the
 * wording and the order of checks are fixed here.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "longbridge/account.h"
#include "longbridge/orders.h"
#include "longbridge/rest.h"

namespace kestrova::longbridge {
namespace {

Json parse(const std::string& text) { return Json::parse(text); }

TEST(LongbridgeReplies, DecimalTexts) {
  // Either side of the decimal point may be missing, but not both. Overflow and underflow differ:
  // 1e-400 is accepted as zero, while 1e400 is refused instead of becoming infinity. Surrounding
  // spaces, hexadecimal and the words for infinity and NaN are refused although common C parsing
  // functions accept some of them.
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"0", 0.0},       {"-12.5", -12.5},  {"+3", 3.0},        {"5.", 5.0},      {".5", 0.5},
      {"1e3", 1000.0},  {"2.5E-2", 0.025}, {"1e-400", 0.0},    {"007", 7.0},     {"", std::nullopt},
      {" 1", std::nullopt},  {"1 ", std::nullopt},  {"abc", std::nullopt}, {"NaN", std::nullopt},
      {"inf", std::nullopt}, {"infinity", std::nullopt}, {"1e400", std::nullopt}, {"-1e400", std::nullopt},
      {".", std::nullopt},   {"-", std::nullopt},   {"1e", std::nullopt},  {"1,5", std::nullopt},
      {"0x10", std::nullopt}, {"1.2.3", std::nullopt}, {"--1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_longbridge_decimal(text), expected) << '"' << text << '"';
  }
  // Negative zero compares equal to zero, so the table could not show that the sign survives; only
  // the sign bit does.
  EXPECT_TRUE(std::signbit(*parse_longbridge_decimal("-0")));
}

TEST(LongbridgeReplies, TheEnvelopeWantsTheJsonIntegerZero) {
  // Both the type and the value count. 0.0 and 0e0 equal zero but are read as floating-point
  // numbers, so they fail, while -0 is still an integer. The code must also sit in an object at
  // the top level, so an array around it or a bare 0 fails.
  const std::pair<std::string, bool> cases[] = {
      {R"({"code":0})", true},       {R"({"code":-0,"data":{}})", true}, {R"({"code":0.0})", false},
      {R"({"code":"0"})", false},    {R"({"code":1})", false},           {R"({"code":null})", false},
      {R"({"code":false})", false},  {R"({"code":0e0})", false},         {R"({"data":{}})", false},
      {R"([{"code":0}])", false},    {"0", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(passes_longbridge_envelope(parse(text)), expected) << text;
}

TEST(LongbridgeReplies, RepliesAreJudgedInOneOrder) {
  const std::string failed = "Longbridge account request failed";
  const std::string invalid = "Longbridge account response is invalid";
  const std::string reauth = "Longbridge OAuth reauthorization is required";
  struct Case {
    int status;        // -1: no reply head
    const char* body;  // null: no whole body
    std::string error;  // empty: decoded
  };
  // Well-formed JSON nested 200 levels deep, which is refused for its depth alone. The table keeps
  // a bare pointer into this string, so it has to outlive the table.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The status is judged before the body. No status at all is a failed request, 401 asks for
  // authorization whatever the body holds, and other codes outside 200 to 299 are reported by
  // number even with a good body. Only then must the body be there and parse as UTF-8 JSON. The
  // envelope is not looked at here, so a plain [] or 1 is accepted.
  const Case cases[] = {
      {-1, nullptr, failed},
      {401, nullptr, reauth},
      {401, R"({"code":0})", reauth},
      {200, R"({"code":0,"data":{}})", ""},
      {200, "[]", ""},
      {299, "1", ""},
      {200, nullptr, invalid},
      {204, "", invalid},
      {200, "{\"code\":0", invalid},
      {200, "\"\xff\"", invalid},
      {200, deep.c_str(), invalid},
      {500, nullptr, "Longbridge account request returned HTTP 500"},
      {403, R"({"code":0})", "Longbridge account request returned HTTP 403"},
      {302, "", "Longbridge account request returned HTTP 302"},
      {199, "", "Longbridge account request returned HTTP 199"},
      {300, "", "Longbridge account request returned HTTP 300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::string(c.body ? c.body : "<none>").substr(0, 30));
    RestReply reply;
    // For -1 the status is left unset, which is how a request that got no reply head is
    // represented. An absent body is likewise left unset, which is different from setting an empty
    // one.
    if (c.status >= 0) reply.status = static_cast<std::uint16_t>(c.status);
    if (c.body) reply.body = c.body;
    auto judged = judge_longbridge_reply(reply, kGetTexts);
    if (c.error.empty()) {
      ASSERT_TRUE(judged) << judged.error();
      EXPECT_EQ(*judged, Json::parse(c.body));
    } else {
      ASSERT_FALSE(judged);
      EXPECT_EQ(judged.error(), c.error);
    }
  }
}

// A balances reply with one USD account whose fields can be replaced.
Json balances_with(const std::function<void(Json& account)>& change) {
  // The decoys around the second entry catch a wrong pick: the HKD account also holds USD cash of
  // 1, the last USD account has net assets of 7 and no other amounts, and the wanted account lists
  // HKD cash before its two USD entries.
  Json reply = parse(R"({"code":0,"data":{"list":[
    {"currency":"HKD","net_assets":"1","total_cash":"1","buy_power":"1","init_margin":"1","maintenance_margin":"1",
     "cash_infos":[{"currency":"USD","available_cash":"1"}]},
    {"currency":"USD","net_assets":"100000.5","total_cash":"2500","buy_power":"5000","init_margin":"10",
     "maintenance_margin":"-1.5","cash_infos":[{"currency":"HKD","available_cash":"9"},
                                                {"currency":"USD","available_cash":"2400.25"},
                                                {"currency":"USD","available_cash":"1"}]},
    {"currency":"USD","net_assets":"7"}]}})");
  // Index 1 is the first USD account, the one whose values are read. An edit to another entry
  // would leave the result as it was.
  change(reply["data"]["list"][1]);
  return reply;
}

// Takes the inside of the array as text: one object, or several with commas between them, all
// placed under a single channel.
Json positions_of(const std::string& items) {
  return parse(R"({"code":0,"data":{"list":[{"account_channel":"lb","stock_info":[)" + items + "]}]}}");
}

const Json kNoPositions = parse(R"({"code":0,"data":{"list":[]}})");

TEST(LongbridgeAccountReplies, BalancesComeFromTheFirstUsdEntries) {
  auto account = read_longbridge_account_replies(balances_with([](Json&) {}), kNoPositions);
  ASSERT_TRUE(account) << account.error();
  const auto& b = account->balances;
  EXPECT_EQ(b.netAssets, 100000.5);
  EXPECT_EQ(b.totalCash, 2500);
  // 2400.25 is the first USD cash entry of the chosen account, not the 9 in HKD before it nor the
  // USD 1 after it.
  EXPECT_EQ(b.availableCash, 2400.25);
  EXPECT_EQ(b.buyPower, 5000);
  EXPECT_EQ(b.initMargin, 10);
  EXPECT_EQ(b.maintenanceMargin, -1.5);
  EXPECT_TRUE(account->positions.empty());
}

TEST(LongbridgeAccountReplies, RefusalsAreInTheirOrder) {
  using Change = std::function<void(Json&)>;
  struct Case {
    std::string name;
    Json balances;
    Json positions;
    std::string error;
  };
  auto b = [](Change change) { return balances_with(change); };
  const Json good_positions = positions_of(R"({"currency":"USD","symbol":"AAPL.US","quantity":"1","cost_price":"1"})");
  // Both envelopes are checked before any content, then the balances, then the positions. An
  // amount that is absent or not text is called missing, while text that does not parse is called
  // invalid. A negative quantity with no available quantity is reported as a bad available
  // quantity, because the available amount defaults to -10 and may not be negative. The currency
  // match is exact, so "usd" counts as no USD entry.
  const Case cases[] = {
      {"balances code 1", parse(R"({"code":1,"data":{"list":[]}})"), good_positions, "Longbridge account request failed"},
      {"positions code 1", b([](Json&) {}), parse(R"({"code":1})"), "Longbridge account request failed"},
      {"positions code checked before the balances' list", parse(R"({"code":0})"), parse(R"({"code":"0"})"),
       "Longbridge account request failed"},
      {"no list", parse(R"({"code":0,"data":{}})"), good_positions, "Longbridge response is missing account balances"},
      {"list not an array", parse(R"({"code":0,"data":{"list":{}}})"), good_positions,
       "Longbridge response is missing account balances"},
      {"no USD entry", parse(R"({"code":0,"data":{"list":[{"currency":"usd"},{"currency":"HKD"}]}})"), good_positions,
       "Longbridge USD account balance is unavailable"},
      {"no USD cash", b([](Json& a) { a["cash_infos"] = parse(R"([{"currency":"HKD","available_cash":"1"}])"); }),
       good_positions, "Longbridge USD cash balance is unavailable"},
      {"cash infos missing", b([](Json& a) { a.erase("cash_infos"); }), good_positions,
       "Longbridge USD cash balance is unavailable"},
      {"number, not text", b([](Json& a) { a["net_assets"] = 100; }), good_positions,
       "Longbridge response is missing net_assets"},
      {"empty text", b([](Json& a) { a["net_assets"] = ""; }), good_positions, "Longbridge response has invalid net_assets"},
      {"total cash before available cash", b([](Json& a) {
         // Two fields are spoiled together, so the message tells which one is read first:
         // total_cash is named although available_cash is bad as well.
         a["total_cash"] = nullptr;
         // Index 1 is the first USD cash entry; index 0 is in HKD and is skipped, so spoiling that
         // one would cause no error.
         a["cash_infos"][1]["available_cash"] = "x";
       }),
       good_positions, "Longbridge response is missing total_cash"},
      {"available cash", b([](Json& a) { a["cash_infos"][1]["available_cash"] = "1e999"; }), good_positions,
       "Longbridge response has invalid available_cash"},
      {"maintenance margin last", b([](Json& a) { a.erase("maintenance_margin"); }), good_positions,
       "Longbridge response is missing maintenance_margin"},
      {"position without symbol", b([](Json&) {}), positions_of(R"({"currency":"USD","quantity":"1","cost_price":"1"})"),
       "Longbridge position is missing symbol"},
      {"Hong Kong symbol in USD", b([](Json&) {}),
       positions_of(R"({"currency":"USD","symbol":"700.HK","quantity":"1","cost_price":"1"})"),
       "Longbridge position is outside the supported U.S. market"},
      {"lower-case suffix", b([](Json&) {}),
       positions_of(R"({"currency":"USD","symbol":"AAPL.us","quantity":"1","cost_price":"1"})"),
       "Longbridge position is outside the supported U.S. market"},
      {"quantity missing", b([](Json&) {}), positions_of(R"({"currency":"USD","symbol":"AAPL.US","cost_price":"1"})"),
       "Longbridge response is missing quantity"},
      {"available above quantity", b([](Json&) {}),
       positions_of(R"({"currency":"USD","symbol":"A.US","quantity":"100","available_quantity":"100.5","cost_price":"1"})"),
       "Longbridge position has invalid available_quantity"},
      {"available not a number", b([](Json&) {}),
       positions_of(R"({"currency":"USD","symbol":"A.US","quantity":"1","available_quantity":"x","cost_price":"1"})"),
       "Longbridge position has invalid available_quantity"},
      {"negative available", b([](Json&) {}),
       positions_of(R"({"currency":"USD","symbol":"A.US","quantity":"1","available_quantity":"-1","cost_price":"1"})"),
       "Longbridge position has invalid available_quantity"},
      {"negative quantity", b([](Json&) {}),
       positions_of(R"({"currency":"USD","symbol":"A.US","quantity":"-10","cost_price":"1"})"),
       "Longbridge position has invalid available_quantity"},
      {"cost price", b([](Json&) {}), positions_of(R"({"currency":"USD","symbol":"A.US","quantity":"1","cost_price":"?"})"),
       "Longbridge response has invalid cost_price"},
      {"the first bad position decides", b([](Json&) {}),
       positions_of(R"({"currency":"USD","symbol":"A.HK"},{"currency":"USD","quantity":"1"})"),
       "Longbridge position is outside the supported U.S. market"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto account = read_longbridge_account_replies(c.balances, c.positions);
    ASSERT_FALSE(account);
    EXPECT_EQ(account.error(), c.error);
  }
}

TEST(LongbridgeAccountReplies, PositionsAreUsdDotUsItemsSortedAndNeverMerged) {
  // Items in another currency are dropped before their other fields are read, so the quantity "x"
  // in two of them does no harm; "usd" counts as another currency. A stock_info that is absent or
  // not an array is passed over. That leaves three items from the first entry and two from the
  // last.
  const Json positions = parse(R"({"code":0,"data":{"list":[
    {"stock_info":[
      {"currency":"USD","symbol":"MSFT.US","quantity":"5","available_quantity":"","cost_price":"300"},
      {"currency":"HKD","symbol":"700.HK","quantity":"x"},
      {"currency":"usd","symbol":"BAD","quantity":"x"},
      {"currency":"USD","symbol":"AAPL.US","quantity":"10","available_quantity":"0","cost_price":"150.5"},
      {"currency":"USD","symbol":".US","quantity":"1","available_quantity":"1.0000000000000002","cost_price":"1"}]},
    {"stock_info":{"not":"an array"}},
    {"no_stock_info":true},
    {"stock_info":[{"currency":"USD","symbol":"MSFT.US","quantity":"2","available_quantity":7,"cost_price":"310"},
                   {"currency":"USD","symbol":"AA.US","quantity":"-0","available_quantity":"-0","cost_price":"1"}]}]}})");
  auto account = read_longbridge_account_replies(balances_with([](Json&) {}), positions);
  ASSERT_TRUE(account) << account.error();
  const auto& p = account->positions;
  ASSERT_EQ(p.size(), 5u);
  const std::vector<std::string> symbols = {p[0].symbol, p[1].symbol, p[2].symbol, p[3].symbol, p[4].symbol};
  // Sorting is by symbol with the suffix removed, so ".US" becomes an empty symbol and comes
  // first. The two MSFT lots stay separate, and their reply order of 5 then 2 is kept, which calls
  // for a sort that does not reorder equal symbols.
  EXPECT_EQ(symbols, (std::vector<std::string>{"", "AA", "AAPL", "MSFT", "MSFT"}));
  EXPECT_EQ(p[2].quantity, 10);
  EXPECT_EQ(p[2].availableQuantity, 0);
  EXPECT_EQ(p[2].averageCost, 150.5);
  // Two MSFT positions in reply order; an empty or non-text available quantity is the quantity.
  EXPECT_EQ(p[3].quantity, 5);
  EXPECT_EQ(p[3].availableQuantity, 5);
  EXPECT_EQ(p[4].quantity, 2);
  EXPECT_EQ(p[4].availableQuantity, 2);
  // Within one machine epsilon above the quantity is accepted.
  EXPECT_EQ(p[0].availableQuantity, 1.0000000000000002);

  // No list at all: no positions, no error.
  auto none = read_longbridge_account_replies(balances_with([](Json&) {}), parse(R"({"code":0})"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->positions.empty());
}

TEST(LongbridgeAccountReplies, QuoteSymbolsOfThePositions) {
  // This reader is more lenient than the account reader: the code of 7 is not checked, and a USD
  // item with a foreign or missing symbol is skipped, not refused. The bare suffix leaves no
  // symbol to quote and is dropped as well.
  const Json positions = parse(R"({"code":7,"data":{"list":[{"stock_info":[
      {"currency":"USD","symbol":"msft.US"},{"currency":"USD","symbol":"AAPL.US"},{"currency":"USD","symbol":"700.HK"},
      {"currency":"HKD","symbol":"TSLA.US"},{"currency":"USD"},{"currency":"USD","symbol":"AAPL.US"},
      {"currency":"USD","symbol":".US"}]}]}})");
  // Of seven items three pass, msft.US and AAPL.US twice. Upper-casing, sorting and the removal of
  // duplicates turn them into two symbols.
  EXPECT_EQ(parse_longbridge_positions(positions), (std::vector<std::string>{"AAPL", "MSFT"}));
  EXPECT_TRUE(parse_longbridge_positions(parse(R"({"data":{"list":7}})")).empty());
  EXPECT_TRUE(parse_longbridge_positions(parse("[]")).empty());
}

TEST(LongbridgeAccountReplies, QuoteSymbolsAreTrimmedUpperCasedSortedOnce) {
  // Duplicates are found after trimming and upper-casing, so "AAPL" and "aapl" become one. Entries
  // with nothing left after trimming disappear.
  EXPECT_EQ(normalize_quote_symbols({" msft", "AAPL", "aapl", "", "  "}), (std::vector<std::string>{"AAPL", "MSFT"}));
  // Full Unicode upper-casing, the same in every locale; Unicode white space is trimmed.
  EXPECT_EQ(normalize_quote_symbols({"\u3000stra\u00dfe\u00a0", "i"}), (std::vector<std::string>{"I", "STRASSE"}));
  // A symbol sorts ahead of longer ones that begin with it: A before AB, and B before B.B.
  EXPECT_EQ(normalize_quote_symbols({"b", "a", "B.B", "ab"}), (std::vector<std::string>{"A", "AB", "B", "B.B"}));
}

TEST(LongbridgeAccountReplies, MarketValueOfThePositionsWithAQuote) {
  // The third position has a lower-case symbol to show that quotes are matched by exact text.
  const std::vector<records::LongbridgePosition> positions = {{"AAPL", 10, 10, 1}, {"MSFT", 5, 5, 1}, {"aapl", 3, 3, 1}};
  // 10 × 200 is 2000. MSFT has no quote and adds nothing, and neither do the 3 shares of "aapl",
  // which would have made it 2600.
  EXPECT_EQ(sum_position_values(positions, {{"AAPL", 200}}), 2000);
  // When a symbol is quoted twice, the later quote counts: 10 × 100 + 5 × 10 is 1050, where the
  // earlier AAPL quote would give 2050.
  EXPECT_EQ(sum_position_values(positions, {{"AAPL", 200}, {"MSFT", 10}, {"AAPL", 100}}), 1050);
  EXPECT_EQ(sum_position_values(positions, {}), 0);
}

TEST(LongbridgeAccountIdentity, FingerprintAndAlias) {
  const std::string id = "AbCdEfGhIjKlMnOpQrXy-_";
  EXPECT_EQ(longbridge_account_hash(id), "longbridge_3467268c4bdb677c21cd8b5398d3b442ec4c7e1aed22984c137626ae1c75cf41");
  // The prefix takes 11 characters and the hexadecimal digest 64, which makes 75.
  EXPECT_EQ(longbridge_account_hash(id).size(), 75u);
  EXPECT_NE(longbridge_account_hash(id), longbridge_account_hash("AbCdEfGhIjKlMnOpQrXy-A"));
  // The alias shows just the last four characters of the id behind the dots. An id shorter than
  // that is shown whole, as in the next check.
  EXPECT_EQ(longbridge_account_alias("AAAAAAAAAAAAAAAAAAXy-_"), "Longbridge \u00B7\u2022\u2022Xy-_");
  EXPECT_EQ(longbridge_account_alias("ab"), "Longbridge \u00B7\u2022\u2022ab");
  // Characters are counted, not bytes. The last four bytes of this id would begin in the middle of
  // the three-byte character before "yz" and give broken UTF-8.
  EXPECT_EQ(longbridge_account_alias("x\u00e9\u4e2dyz"), "Longbridge \u00B7\u2022\u2022\u00e9\u4e2dyz");
}

// An order object with every field; `change` edits it.
Json order_with(const std::function<void(Json&)>& change) {
  // The "extra" field stands for whatever else the broker may send; reading succeeds in spite of
  // it. The filled quantity of 4 out of 10 and the non-empty remark are the values that the rule
  // table below expects to find untouched.
  Json order = parse(R"({"order_id":"706388312699592704","symbol":"AAPL.US","side":"Buy","quantity":"10",
    "executed_quantity":"4","price":"150.25","executed_price":"150.1","status":"PartialFilledStatus",
    "submitted_at":"1700000000","updated_at":"1700000060","remark":"Kestrova c-1","msg":"","extra":1})");
  change(order);
  return order;
}

TEST(LongbridgeOrders, AnOrderIsReadFieldByField) {
  auto order = parse_longbridge_order(order_with([](Json&) {}));
  ASSERT_TRUE(order) << order.error();
  // The id stays text. It lies far above 2^53, beyond which a double no longer holds every integer
  // exactly.
  EXPECT_EQ(order->order_id, "706388312699592704");
  // Two fields are rewritten while reading: the market suffix is cut off the symbol, and the side
  // becomes lower case. The status and both times are passed on as the broker wrote them.
  EXPECT_EQ(order->symbol, "AAPL");
  EXPECT_EQ(order->side, "buy");
  EXPECT_EQ(order->quantity, 10);
  EXPECT_EQ(order->executed_quantity, 4);
  EXPECT_EQ(order->price, 150.25);
  EXPECT_EQ(order->executed_price, 150.1);
  EXPECT_EQ(order->status, "PartialFilledStatus");
  EXPECT_EQ(order->submitted_at, "1700000000");
  EXPECT_EQ(order->updated_at, "1700000060");
  EXPECT_EQ(order->remark, "Kestrova c-1");
  EXPECT_EQ(order->msg, "");
}

TEST(LongbridgeOrders, FieldRules) {
  using Change = std::function<void(Json&)>;
  // The defaults repeat what the unedited order gives, so a row names only what its edit changes.
  struct Case {
    std::string name;
    Change change;
    std::string error;        // empty: read
    double executed = 4;      // executed_quantity when read
    std::string symbol = "AAPL";
  };
  // A required field that is absent, empty or not text is missing. The executed quantity is
  // optional: absent, empty, null or a JSON number all read as 0, so the number 5 gives 0 while
  // the text "5.5" gives 5.5. Text that is there but does not parse is still an error. Suffix and
  // side are matched with exact case, and the rows with two faults show that symbol comes before
  // order_id and quantity before price.
  const Case cases[] = {
      {"bare suffix", [](Json& o) { o["symbol"] = ".US"; }, "", 4, ""},
      {"lower-case suffix", [](Json& o) { o["symbol"] = "AAPL.us"; }, "Longbridge order is outside the supported U.S. market"},
      {"no suffix", [](Json& o) { o["symbol"] = "AAPL"; }, "Longbridge order is outside the supported U.S. market"},
      {"US alone", [](Json& o) { o["symbol"] = "US"; }, "Longbridge order is outside the supported U.S. market"},
      {"symbol missing", [](Json& o) { o.erase("symbol"); }, "Longbridge order is missing symbol"},
      {"symbol before order id", [](Json& o) { o.erase("symbol"), o.erase("order_id"); }, "Longbridge order is missing symbol"},
      {"order id empty", [](Json& o) { o["order_id"] = ""; }, "Longbridge order is missing order_id"},
      {"order id number", [](Json& o) { o["order_id"] = 7; }, "Longbridge order is missing order_id"},
      {"side BUY", [](Json& o) { o["side"] = "BUY"; }, "Longbridge order has invalid side"},
      {"side buy", [](Json& o) { o["side"] = "buy"; }, "Longbridge order has invalid side"},
      {"side Sell", [](Json& o) { o["side"] = "Sell"; }, ""},
      {"side missing", [](Json& o) { o.erase("side"); }, "Longbridge order is missing side"},
      {"executed empty", [](Json& o) { o["executed_quantity"] = ""; }, "", 0},
      {"executed absent", [](Json& o) { o.erase("executed_quantity"); }, "", 0},
      {"executed null", [](Json& o) { o["executed_quantity"] = nullptr; }, "", 0},
      {"executed number", [](Json& o) { o["executed_quantity"] = 5; }, "", 0},
      {"executed 5.5", [](Json& o) { o["executed_quantity"] = "5.5"; }, "", 5.5},
      {"executed abc", [](Json& o) { o["executed_quantity"] = "abc"; }, "Longbridge order has invalid executed_quantity"},
      {"executed NaN", [](Json& o) { o["executed_quantity"] = "NaN"; }, "Longbridge order has invalid executed_quantity"},
      {"executed inf", [](Json& o) { o["executed_quantity"] = "inf"; }, "Longbridge order has invalid executed_quantity"},
      {"executed 1e400", [](Json& o) { o["executed_quantity"] = "1e400"; }, "Longbridge order has invalid executed_quantity"},
      {"quantity before price", [](Json& o) { o["quantity"] = "q", o["price"] = "p"; }, "Longbridge order has invalid quantity"},
      {"status missing", [](Json& o) { o.erase("status"); }, "Longbridge order is missing status"},
      {"submitted empty", [](Json& o) { o["submitted_at"] = ""; }, "Longbridge order is missing submitted_at"},
      {"updated null", [](Json& o) { o["updated_at"] = nullptr; }, "Longbridge order is missing updated_at"},
      {"remark and msg of other types", [](Json& o) { o["remark"] = 5, o["msg"] = nullptr; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto order = parse_longbridge_order(order_with(c.change));
    if (!c.error.empty()) {
      ASSERT_FALSE(order);
      EXPECT_EQ(order.error(), c.error);
      continue;
    }
    ASSERT_TRUE(order) << order.error();
    EXPECT_EQ(order->executed_quantity, c.executed);
    EXPECT_EQ(order->symbol, c.symbol);
    // Tied to the name of the last row: there both texts are expected to come out empty, while in
    // the others the remark is still filled. Renaming that row means changing this text too.
    EXPECT_EQ(order->remark.empty() && order->msg.empty(), c.name == "remark and msg of other types");
  }
  // Something that is not an object is treated like one without fields, so the error names the
  // first field that is read.
  auto not_object = parse_longbridge_order(parse("[1]"));
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error(), "Longbridge order is missing symbol");
}

TEST(LongbridgeOrders, DetailAndListReplies) {
  // Kept as text so that it can be spliced into the reply literals below.
  const std::string order = order_with([](Json&) {}).dump();
  struct Case {
    std::string reply;
    bool detail;
    std::string error;
    std::size_t count = 0;
  };
  // A detail reply without data has its own error, while data that is null goes on to the order
  // reader and fails at the symbol. A list reply is more lenient: absent data, absent orders or
  // orders of the wrong type all count as no orders. One bad order still fails the whole list,
  // even after a good one.
  const Case cases[] = {
      {R"({"code":0,"data":)" + order + "}", true, ""},
      {R"({"code":0})", true, "Longbridge order detail response is missing data"},
      {R"({"code":0,"data":null})", true, "Longbridge order is missing symbol"},
      {R"({"code":"0","data":)" + order + "}", true, "Longbridge order detail lookup failed"},
      {R"({"code":0.0,"data":)" + order + "}", true, "Longbridge order detail lookup failed"},
      {R"({"code":1,"data":)" + order + "}", true, "Longbridge order detail lookup failed"},
      {R"({"code":0,"data":{"orders":[)" + order + "," + order + "]}}", false, "", 2},
      {R"({"code":0,"data":{}})", false, "", 0},
      {R"({"code":0})", false, "", 0},
      {R"({"code":0,"data":{"orders":{}}})", false, "", 0},
      {R"({"code":1,"data":{"orders":[]}})", false, "Longbridge order lookup failed"},
      {R"({"code":0,"data":{"orders":[)" + order + "," + order_with([](Json& o) { o.erase("side"); }).dump() + "]}}", false,
       "Longbridge order is missing side"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 60));
    if (c.detail) {
      auto read = parse_longbridge_order_detail(parse(c.reply));
      // Stops the test if success and expectation disagree, so the error or the value read next is
      // sure to be there.
      ASSERT_EQ(read.has_value(), c.error.empty());
      if (!read) {
        EXPECT_EQ(read.error(), c.error);
      }
    } else {
      auto read = parse_longbridge_order_list(parse(c.reply));
      ASSERT_EQ(read.has_value(), c.error.empty());
      if (read) {
        EXPECT_EQ(read->size(), c.count);
      } else {
        EXPECT_EQ(read.error(), c.error);
      }
    }
  }
}

TEST(LongbridgeOrders, TerminalStatusesAndOrderIds) {
  for (const auto* s : {"FilledStatus", "ExpiredStatus", "RejectedStatus", "CanceledStatus", "PartialWithdrawal"}) {
    EXPECT_TRUE(is_terminal_longbridge_status(s)) << s;
  }
  // The match is on exact spelling: lower case fails, and so does "CancelledStatus" with two l's,
  // since the broker's status has one. A partial fill is not terminal, but the partial withdrawal
  // above is.
  for (const auto* s : {"NewStatus", "PartialFilledStatus", "filledstatus", "CancelledStatus", "", "Unknown"}) {
    EXPECT_FALSE(is_terminal_longbridge_status(s)) << s;
  }
  // Only ASCII digits make an id: signs, points and spaces are refused, and so is the last entry,
  // a digit from another script in UTF-8. Leading zeros are accepted, and there is no demand that
  // the number be positive.
  for (const auto* id : {"", "12a", " 12", "-5", "1.0", "\xd9\xa1"}) EXPECT_FALSE(is_valid_longbridge_order_id(id)) << id;
  for (const auto* id : {"007", "0", "706388312699592704"}) EXPECT_TRUE(is_valid_longbridge_order_id(id)) << id;
}

}  // namespace
}  // namespace kestrova::longbridge
