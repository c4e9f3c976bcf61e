/*
 * Follows a child order through its life at the broker: build_longbridge_order validates it and
 * produces the request body, submit_longbridge_order posts that body, and
 * parse_longbridge_submit_reply extracts the order id from the answer. Cancellation is tested as a
 * single call that sends the request and judges the reply. Requests go to a FakeHttp, which
 * replays one scripted answer and records what was sent, so a case can check both the outcome and
 * the exact request. Failures come back as fixed texts, which the tests compare word for word.
 */
#include "longbridge/order_submission.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/tests/comma_locale.h"
#include "longbridge/reply_values.h"
#include "longbridge/tests/fake_http.h"

namespace kestrova::longbridge {
namespace {

using S = records::TradingSession;
using testing::FakeHttp;
using testing::run;

// The default symbol is padded and in lower case on purpose, so a test that uses it also covers
// trimming and upper-casing: " spy " becomes "SPY.US" in the body.
ibkr::LongbridgeChildOrder child(std::string symbol = " spy ", std::string side = "buy", std::uint64_t quantity = 3,
                                 double price = 512.3, S session = S::Regular, std::string id = "I:buy:SPY:1") {
  return ibkr::LongbridgeChildOrder{std::move(id), std::move(symbol), std::move(side), quantity, price, session};
}

TEST(LongbridgeOrderSubmission, TheBodyCarriesTheChildInTheBrokersWords) {
  auto body = build_longbridge_order("I", child());
  ASSERT_TRUE(body) << body.error();
  // SHA-256 of "production", 0, "I", 0, "I:buy:SPY:1", computed outside the program.
  const std::string digest = "611c9a641ac0d9e3669ff0ef8c3eb32eb1417925e1d7e97b54838a4a5fe729fb";
  EXPECT_EQ(serialize_longbridge_order_request(*body),
            R"({"symbol":"SPY.US","order_type":"LO","submitted_price":"512.30","submitted_quantity":"3","side":"Buy",)"
            R"("outside_rth":"RTH_ONLY","time_in_force":"Day","remark":"Kestrova I:buy:SPY:1","client_request_id":")" +
                digest + "\"}");
  // Building the same child again gives the same client_request_id, while changing only the end of
  // the child id from 1 to 2 gives another. The id must therefore depend on nothing that varies
  // between calls, such as a clock or a random value.
  EXPECT_EQ(build_longbridge_order("I", child())->client_request_id, digest);
  EXPECT_NE(build_longbridge_order("I", child(" spy ", "buy", 3, 512.3, S::Regular, "I:buy:SPY:2"))->client_request_id,
            digest);
  EXPECT_EQ(serialize_longbridge_cancel_request("123"), R"({"order_id":"123"})");
}

// A user whose locale writes decimals with a comma (the window toolkit sets the C library's locale
// from the environment) still sends the broker a price with a point, two decimals and no grouping.
TEST(LongbridgeOrderSubmission, ThePriceIsWrittenWithAPointInACommaLocale) {
  base::CommaDecimalLocale comma;
  // Without an active comma locale the checks below would pass and prove nothing, so a missing
  // locale fails the test here.
  ASSERT_TRUE(comma.active()) << comma.missing();
  auto body = build_longbridge_order("I", child());
  ASSERT_TRUE(body) << body.error();
  EXPECT_NE(serialize_longbridge_order_request(*body).find(R"("submitted_price":"512.30","submitted_quantity":"3")"),
            std::string::npos)
      << serialize_longbridge_order_request(*body);
  // Rounding works on the binary value of the double: 2.675 is stored slightly below its decimal
  // form and gives "2.67", 0.125 is an exact tie and goes to the even digit, "0.12", and 99.995
  // carries into the whole part.
  const std::pair<double, std::string> prices[] = {
      {187.4, "187.40"}, {0.01, "0.01"}, {1234567.891, "1234567.89"}, {2.675, "2.67"}, {0.125, "0.12"}, {99.995, "100.00"}};
  for (const auto& [price, text] : prices) {
    auto priced = build_longbridge_order("I", child("SPY", "buy", 1, price));
    ASSERT_TRUE(priced) << priced.error();
    EXPECT_EQ(priced->submitted_price, text) << price;
  }
  // The broker's decimal texts read back the same way.
  EXPECT_EQ(parse_longbridge_decimal("512.30"), 512.3);
  // The whole text must be a number; a parser that stopped at the comma would return 512 here.
  EXPECT_EQ(parse_longbridge_decimal("512,30"), std::nullopt);
}

TEST(LongbridgeOrderSubmission, BuildingChecksInOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    ibkr::LongbridgeChildOrder child;
    std::string outcome;  // the error, or the outside_rth word
  };
  // The row with side "Buy" and quantity 0 fixes the order: the quantity is checked before the
  // side, so the general error wins. A symbol with a dot, such as "BRK.B", is refused even though
  // the builder itself adds ".US". Infinity and NaN need their own rows because a plain test for
  // price <= 0 would let both through.
  const Case cases[] = {
      {child("BRK.B"), "Longbridge child order is invalid"},
      {child("  "), "Longbridge child order is invalid"},
      {child("SPY", "buy", 0), "Longbridge child order is invalid"},
      {child("SPY", "Buy", 0), "Longbridge child order is invalid"},
      {child("SPY", "buy", 1, 0), "Longbridge child order is invalid"},
      {child("SPY", "buy", 1, -1), "Longbridge child order is invalid"},
      {child("SPY", "buy", 1, inf), "Longbridge child order is invalid"},
      {child("SPY", "buy", 1, std::nan("")), "Longbridge child order is invalid"},
      {child("SPY", "Buy"), "Longbridge child order side is invalid"},
      {child("SPY", "BUY"), "Longbridge child order side is invalid"},
      {child("SPY", "sell", 1, 1, S::Closed), "The U.S. trading session is closed"},
      {child("SPY", "sell", 1, 1, S::PreMarket), "ANY_TIME"},
      {child("SPY", "sell", 1, 1, S::AfterHours), "ANY_TIME"},
      {child("SPY", "sell", 1, 1, S::Overnight), "OVERNIGHT"},
  };
  for (const auto& c : cases) {
    auto body = build_longbridge_order("I", c.child);
    EXPECT_EQ(body ? body->outside_rth : body.error(), c.outcome) << c.child.symbol << " " << c.child.side;
  }
}

TEST(LongbridgeOrderSubmission, SubmissionRepliesAndTheirOrderIds) {
  struct Case {
    // Each script receives the whole fake and not just a reply, because the last case sets
    // `unavailable`, which makes the client factory return null.
    std::function<void(FakeHttp&)> script;
    std::string outcome;  // the order id, or the error
  };
  const std::string reauth = "Longbridge OAuth reauthorization is required";
  // The code must be the number 0, so the string "0" counts as a rejection even beside a usable
  // order_id. The id itself may be text or a number, and 123 is read as "123"; an empty or null id
  // is reported as invalid, an absent one as missing. Status 204 is not an HTTP error here: it
  // fails because its empty body cannot be read.
  const Case cases[] = {
      {[](FakeHttp& h) { h.answer(200, R"({"code":0,"data":{"order_id":"123"}})"); }, "123"},
      {[](FakeHttp& h) { h.answer(200, R"({"code":0,"data":{"order_id":123}})"); }, "123"},
      {[](FakeHttp& h) { h.answer(200, R"({"code":0,"data":{"order_id":""}})"); },
       "Longbridge order response has an invalid order_id"},
      {[](FakeHttp& h) { h.answer(200, R"({"code":0,"data":{"order_id":null}})"); },
       "Longbridge order response has an invalid order_id"},
      {[](FakeHttp& h) { h.answer(200, R"({"code":0,"data":{}})"); }, "Longbridge order response is missing order_id"},
      {[](FakeHttp& h) { h.answer(200, R"({"code":"0","data":{"order_id":"1"}})"); },
       "Longbridge rejected the order submission"},
      {[](FakeHttp& h) { h.answer(200, R"({"code":1,"data":{"order_id":"1"}})"); },
       "Longbridge rejected the order submission"},
      {[](FakeHttp& h) { h.answer(200, "<html>busy</html>"); }, "Longbridge order submission response is invalid"},
      {[](FakeHttp& h) { h.answer(204, ""); }, "Longbridge order submission response is invalid"},
      {[](FakeHttp& h) { h.answer(401, "{}"); }, reauth},
      {[](FakeHttp& h) { h.answer(500, "{}"); }, "Longbridge order submission returned HTTP 500"},
      {[](FakeHttp& h) { h.answer_nothing(); }, "Longbridge order submission request failed"},
      {[](FakeHttp& h) { h.unavailable = true; }, "Unable to initialize the Longbridge HTTP client"},
  };
  for (const auto& c : cases) {
    FakeHttp http;
    c.script(http);
    auto body = *build_longbridge_order("I", child());
    auto reply = run(submit_longbridge_order(http.access(), "tok", "https://api.test", kOrderPath, body));
    // Sending and reading the reply are separate steps; a reply is parsed only if sending
    // succeeded, otherwise the sending error is the outcome.
    std::expected<std::string, std::string> id =
        reply ? parse_longbridge_submit_reply(*reply) : std::unexpected(reply.error());
    EXPECT_EQ(id ? *id : id.error(), c.outcome);
    // With no client nothing is recorded, so there is no request to inspect. In the other cases
    // exactly one request is expected, also after a 401, a 500 or no answer at all: a failed
    // submission is not sent again.
    if (!http.unavailable) {
      const auto requests = http.requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].method, "POST");
      EXPECT_EQ(requests[0].url, "https://api.test/v1/trade/order");
      EXPECT_EQ(requests[0].body, serialize_longbridge_order_request(body));
      EXPECT_EQ(testing::header(requests[0], "content-type"), "application/json");
    }
  }
}

TEST(LongbridgeOrderSubmission, CancellationRepliesAreJudgedByTheirCode) {
  struct Case {
    std::function<void(FakeHttp&)> script;
    std::string error;  // empty: success
  };
  // Only the code decides: the first reply succeeds despite an arbitrary message and data of an
  // unexpected shape. The code must be an integer, so 0.0 is a rejection although it equals zero.
  const Case cases[] = {
      {[](FakeHttp& h) { h.answer(200, R"({"code":0,"message":"anything","data":[1]})"); }, ""},
      {[](FakeHttp& h) { h.answer(200, R"({"code":0.0})"); }, "Longbridge rejected the cancel request"},
      {[](FakeHttp& h) { h.answer(200, "not json"); }, "Longbridge cancel response is invalid"},
      {[](FakeHttp& h) { h.answer(401, "{}"); }, "Longbridge OAuth reauthorization is required"},
      {[](FakeHttp& h) { h.answer(403, "{}"); }, "Longbridge cancel request returned HTTP 403"},
      {[](FakeHttp& h) { h.answer_nothing(); }, "Longbridge cancel request failed"},
  };
  for (const auto& c : cases) {
    FakeHttp http;
    c.script(http);
    app::LongbridgeOAuthConfig config{"c", "", "", "", "https://api.test"};
    // The expiry of 0 lies far in the past, yet the single recorded request is the DELETE itself:
    // cancelling uses the session as given and asks for no new token first.
    app::LongbridgeSession session{"tok", "ref", "Bearer", "", "acct", 0};
    auto cancelled = run(cancel_longbridge_order(http.access(), config, session, "42"));
    EXPECT_EQ(cancelled ? std::string() : cancelled.error(), c.error);
    const auto requests = http.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].url, "https://api.test/v1/trade/order");
    // The order id travels in the JSON body of the DELETE; the URL is the same one that
    // submissions use.
    EXPECT_EQ(requests[0].body, R"({"order_id":"42"})");
  }
}

}  // namespace
}  // namespace kestrova::longbridge
