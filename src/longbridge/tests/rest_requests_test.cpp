/*
 * Drives the Longbridge request functions against a scripted HTTP client and checks both
 * directions: the URL and headers that went out, and the value or exact error text that came back.
 * The request tests queue replies on a FakeHttp, which hands them out in the order queued, run one
 * asynchronous call to its end with run(), and then read the recorded requests. config() and
 * session() supply the fixed hosts and token that the expected URLs and headers are built from.
 * The last test also replaces the wall clock and writes the shared session slot, so it puts both
 * back at its end.
 */
#include <thread>

#include <gtest/gtest.h>

#include "longbridge/account.h"
#include "longbridge/orders.h"
#include "longbridge/quote_token.h"
#include "longbridge/rest.h"
#include "longbridge/session.h"
#include "longbridge/test_hooks.h"
#include "longbridge/tests/fake_http.h"

namespace kestrova::longbridge {
namespace {

using testing::FakeHttp;
using testing::header;
using testing::run;

// The OAuth host and the API host differ, so an expected URL also proves which of the two bases a
// request was built from.
LongbridgeOAuthConfig config() {
  return LongbridgeOAuthConfig{"client-1", "6 10 11", "https://oauth.test/oauth2/authorize",
                               "https://oauth.test/oauth2/token", "https://api.test"};
}

// The default expiry lies decades ahead, so tests that are not about expiry never meet it. The
// scope lists the same numbers as config() in another order.
LongbridgeSession session(std::int64_t expires_at = 4'000'000'000) {
  return LongbridgeSession{"tok-A", "ref-A", "Bearer", "10 11 6", "acct", expires_at};
}

TEST(LongbridgeRest, AGetCarriesTheTokenAndJoinsBaseAndPath) {
  FakeHttp http;
  http.answer(200, R"({"code":0,"data":{}})");
  auto reply = run(longbridge_authorized_get(http.access(), "https://api.test", "tok-A", "/v1/asset/stock"));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["code"], 0);
  const auto requests = http.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].url, "https://api.test/v1/asset/stock");
  ASSERT_EQ(requests[0].headers.size(), 2u);
  // Headers are compared by position, so their order is part of what this test fixes.
  EXPECT_EQ(requests[0].headers[0], (std::pair<std::string, std::string>("authorization", "Bearer tok-A")));
  EXPECT_EQ(requests[0].headers[1], (std::pair<std::string, std::string>("accept", "application/json")));
  EXPECT_FALSE(requests[0].body);
}

// Fixes which check wins when a reply could fail more than one. A 401 asks for reauthorization
// even though its body says code 0, and a 500 or 403 is reported by status although its body
// parses. A success status without usable JSON, such as an empty 204, counts as an invalid
// response.
TEST(LongbridgeRest, RepliesAreJudgedInOneOrder) {
  struct Case {
    std::function<void(FakeHttp&)> script;
    std::string error;  // empty: the reply is accepted
  };
  const Case cases[] = {
      {[](FakeHttp& h) { h.answer(401, R"({"code":0})"); }, "Longbridge OAuth reauthorization is required"},
      {[](FakeHttp& h) { h.answer(204, ""); }, "Longbridge account response is invalid"},
      {[](FakeHttp& h) { h.answer_head_only(200); }, "Longbridge account response is invalid"},
      {[](FakeHttp& h) { h.answer(500, "{}"); }, "Longbridge account request returned HTTP 500"},
      {[](FakeHttp& h) { h.answer(403, "{}"); }, "Longbridge account request returned HTTP 403"},
      {[](FakeHttp& h) { h.answer_nothing(); }, "Longbridge account request failed"},
      {[](FakeHttp& h) { h.unavailable = true; }, "Unable to initialize the Longbridge HTTP client"},
      {[](FakeHttp& h) { h.answer(200, "[]"); }, ""},
  };
  // Each case gets a new client, so no queued reply or flag carries over to the next one.
  for (const auto& c : cases) {
    FakeHttp http;
    c.script(http);
    auto reply = run(longbridge_authorized_get(http.access(), "https://api.test", "t", "/v1/asset/account?currency=USD"));
    if (c.error.empty()) {
      ASSERT_TRUE(reply);
      // A bare array passes because this layer judges only the status and whether the body is
      // JSON. The shape and the code field are left to the callers.
      EXPECT_TRUE(reply->is_array());
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), c.error);
    }
  }
}

TEST(LongbridgeRest, AClientThatNeverAnswersIsAbandonedAtTheLimit) {
  FakeHttp http;
  http.stall();
  async::ManualClock clock;
  // The placeholder differs from the error expected below, so a reply that was never assigned
  // cannot pass.
  std::expected<Json, std::string> reply = std::unexpected(std::string("not run"));
  // The call blocks its thread until the manual clock moves, so it needs a thread of its own while
  // the test advances the time.
  std::thread runner([&] { reply = run(longbridge_authorized_get(http.access(&clock), "https://api.test", "t", "/x")); });
  // The request sleeps on the manual clock until the limit and its grace have passed.
  while (clock.sleepers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // At 9 s the request must still be waiting, and at 9 + 2 = 11 s it must have given up. The limit
  // plus its grace therefore has to fall between those two points.
  clock.advance(std::chrono::seconds(9));
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(std::chrono::seconds(2));
  // Joining first makes it safe to read reply, which the other thread writes.
  runner.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Longbridge account request failed");
}

// An ID has to be digits only: empty text, a letter, a leading space and a sign are each refused
// with no request sent. It stays text throughout, so 007 keeps its zeros in both the query and the
// result.
TEST(LongbridgeOrderLookups, IdsAreCheckedBeforeAnyRequest) {
  for (const std::string id : {"", "12a", " 12", "-5"}) {
    FakeHttp http;
    auto order = run(fetch_longbridge_order_detail(http.access(), config(), session(), id));
    ASSERT_FALSE(order);
    EXPECT_EQ(order.error(), "Longbridge order ID is invalid");
    EXPECT_TRUE(http.requests().empty());
  }
  FakeHttp http;
  // The empty executed_quantity must not fail the lookup, and the market suffix is dropped, so
  // AAPL.US reads back as AAPL.
  http.answer(200, R"({"code":0,"data":{"order_id":"007","symbol":"AAPL.US","side":"Buy","quantity":"10",
      "executed_quantity":"","price":"1.5","executed_price":"0","status":"NewStatus","submitted_at":"1","updated_at":"2"}})");
  auto order = run(fetch_longbridge_order_detail(http.access(), config(), session(), "007"));
  ASSERT_TRUE(order) << order.error();
  EXPECT_EQ(order->order_id, "007");
  EXPECT_EQ(order->symbol, "AAPL");
  EXPECT_EQ(http.requests()[0].url, "https://api.test/v1/trade/order?order_id=007");
  EXPECT_EQ(header(http.requests()[0], "authorization"), "Bearer tok-A");
}

TEST(LongbridgeOrderLookups, TodaysOrdersAndTheirFailures) {
  FakeHttp http;
  http.answer(200, R"({"code":0,"data":{"orders":[{"order_id":"1","symbol":"MSFT.US","side":"Sell","status":"FilledStatus",
      "submitted_at":"a","updated_at":"b","remark":"Kestrova c1"}]}})");
  auto orders = run(list_longbridge_today_orders(http.access(), config(), session(), std::nullopt));
  ASSERT_TRUE(orders) << orders.error();
  ASSERT_EQ(orders->size(), 1u);
  EXPECT_EQ((*orders)[0].side, "sell");
  EXPECT_EQ((*orders)[0].remark, "Kestrova c1");
  // The HTTP status is fine here; the nonzero code in the body is what makes the lookup fail.
  http.answer(200, R"({"code":1})");
  auto refused = run(list_longbridge_today_orders(http.access(), config(), session(), std::string("42")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Longbridge order lookup failed");
  // The 401 text comes through unchanged instead of becoming the general lookup error, so a caller
  // can still recognise it.
  http.answer(401, "");
  auto reauth = run(list_longbridge_today_orders(http.access(), config(), session(), std::nullopt));
  EXPECT_EQ(reauth.error(), "Longbridge OAuth reauthorization is required");
  const auto requests = http.requests();
  EXPECT_EQ(requests[0].url, "https://api.test/v1/trade/order/today?market=US");
  EXPECT_EQ(requests[1].url, "https://api.test/v1/trade/order/today?market=US&order_id=42");
}

TEST(LongbridgeAccountFetch, BalancesThenPositionsThenTheReaders) {
  FakeHttp http;
  // The replies must be queued balances first, as that is the order of the requests. Available
  // cash comes from the cash_infos entry, 350.5, and not from total_cash, 400.
  http.answer(200, R"({"code":0,"data":{"list":[{"currency":"USD","net_assets":"1000","total_cash":"400","buy_power":"800",
      "init_margin":"0","maintenance_margin":"0","cash_infos":[{"currency":"USD","available_cash":"350.5"}]}]}})");
  // Of these two holdings only the US one in USD survives, which is why one position is expected
  // below.
  http.answer(200, R"({"code":0,"data":{"list":[{"stock_info":[{"currency":"USD","symbol":"MSFT.US","quantity":"3",
      "cost_price":"300"},{"currency":"HKD","symbol":"700.HK","quantity":"100","cost_price":"1"}]}]}})");
  auto account = run(fetch_longbridge_account(http.access(), config(), session()));
  ASSERT_TRUE(account) << account.error();
  EXPECT_EQ(account->balances.availableCash, 350.5);
  ASSERT_EQ(account->positions.size(), 1u);
  EXPECT_EQ(account->positions[0].symbol, "MSFT");
  const auto requests = http.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "https://api.test/v1/asset/account?currency=USD");
  EXPECT_EQ(requests[1].url, "https://api.test/v1/asset/stock");

  // A failed balances request stops before the positions are asked for.
  FakeHttp failing;
  failing.answer(503, "");
  auto failed = run(fetch_longbridge_account(failing.access(), config(), session()));
  EXPECT_EQ(failed.error(), "Longbridge account request returned HTTP 503");
  EXPECT_EQ(failing.requests().size(), 1u);
}

TEST(LongbridgeQuoteToken, TheStoreHoldsTheSessionsAccessTokenForItsClientOnlyAndKeepsNothing) {
  InMemoryTokenStorage store(quote_token_of(config(), session(1'900'000'000)));
  auto token = store.load("client-1");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->client_id, "client-1");
  EXPECT_EQ(token->access_token, "tok-A");
  // The handle can never spend the session's refresh token.
  EXPECT_FALSE(token->refresh_token);
  EXPECT_EQ(token->expires_at, 1'900'000'000u);
  // The client ID must match exactly: another case or a trailing space finds nothing.
  EXPECT_FALSE(store.load("Client-1"));
  EXPECT_FALSE(store.load("client-1 "));
  // Saving reports success but changes nothing, so the next load still returns the original token.
  EXPECT_TRUE(store.save(openapi::OAuthToken{"client-1", "other", std::string("r"), 5}));
  EXPECT_EQ(store.load("client-1"), token);

  // The token's expiry is unsigned, so a negative one is clamped to 0. A plain conversion of -7
  // would wrap to a huge value and make an expired token look valid.
  EXPECT_EQ(quote_token_of(config(), session(-7)).expires_at, 0u);
}

TEST(LongbridgeQuoteToken, TheHandleGetsATokenValidForTheWholeCallAndAFailureIsTheIssueText) {
  constexpr std::int64_t kNow = 1'800'000'000;
  // Pinning the clock makes the seconds left exact, so the boundary between 41 and 40 can be
  // tested.
  test_hooks::set_wall_clock([] { return kNow; });
  FakeHttp http;
  // A token that lasts the call (10 s) and the margin (30 s): no request at all, the session's token as
  // it is, also within the five minutes of the refresh margin (the command renewed before its snapshot).
  for (std::int64_t left : {361, 360, 41}) {
    auto valid = run(build_quote_oauth_handle(http.access(), config(), session(kNow + left)));
    ASSERT_TRUE(valid) << left << ": " << valid.error();
    EXPECT_EQ(valid->client_id(), "client-1");
    EXPECT_EQ(valid->callback_port(), 60355);
    ASSERT_TRUE(valid->token_slot());
    EXPECT_EQ(valid->token_slot()->access_token, "tok-A");
    EXPECT_EQ(valid->token_slot()->expires_at, static_cast<std::uint64_t>(kNow + left));
  }
  EXPECT_TRUE(http.requests().empty());

  // One that would not last the call: the session is renewed (and stored) first.
  http.answer(200, R"({"access_token":"fresh","token_type":"Bearer","expires_in":3600})");
  // Exactly 10 + 30 = 40 s left is already too little, while 41 s passed above.
  auto refreshed = run(build_quote_oauth_handle(http.access(), config(), session(kNow + 40)));
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(refreshed->token_slot()->access_token, "fresh");
  // The new expiry is counted from the pinned clock: 1'800'000'000 + 3600.
  EXPECT_EQ(refreshed->token_slot()->expires_at, static_cast<std::uint64_t>(kNow + 3600));
  EXPECT_EQ((*read_longbridge_session())->accessToken, "fresh");

  http.answer(503, "");
  auto failed = run(build_quote_oauth_handle(http.access(), config(), session(kNow + 20)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Longbridge OAuth token refresh failed");
  // One renewal that worked and one that failed; the failure was not retried.
  EXPECT_EQ(http.requests().size(), 2u);

  // The handle takes a token that lasts the call for what it is, whatever its own five minutes say:
  // it asks for no refresh (it has nothing to refresh with) while 30 s are left.
  // (The client's clock is the system's.)
  test_hooks::set_wall_clock({});
  // 120 s is inside the five-minute margin but well above the 40 s the call needs.
  auto near = run(build_quote_oauth_handle(http.access(), config(), session(unix_now_seconds() + 120)));
  ASSERT_TRUE(near) << near.error();
  auto near_access = run(openapi::oauth_access_token(*near));
  ASSERT_TRUE(near_access) << openapi::oauth_error_display(near_access.error());
  EXPECT_EQ(*near_access, "tok-A");

  // A token that comes near its expiry anyway is refused by the handle without any request: it has no
  // refresh token to spend and runs no flow of its own.
  // (The integration's clock says the token has 361 s left; the client's clock, the system's, that it
  // expired long ago.)
  test_hooks::set_wall_clock([] { return 1'000'000'000; });
  auto stale = run(build_quote_oauth_handle(http.access(), config(), session(1'000'000'361)));
  ASSERT_TRUE(stale);
  auto access = run(openapi::oauth_access_token(*stale));
  ASSERT_FALSE(access);
  EXPECT_TRUE(access.error().is<openapi::oauth_error::NoRefreshToken>());
  // The count is still two, so neither of the last two handles sent a request through this client.
  EXPECT_EQ(http.requests().size(), 2u);
  // An empty function brings the system clock back for the tests that follow.
  test_hooks::set_wall_clock({});
  (void)clear_longbridge_session();
}

}  // namespace
}  // namespace kestrova::longbridge
