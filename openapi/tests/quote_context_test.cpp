// The quote context and its core against the fake quote server: lazy start (OTP, upgrade, Auth,
// profile, rate limits, request), converted quotes, "Client is closed" after the context is gone, three
// cancelled sends, subscriptions and their resubscription after a drop (Reconnect while the session
// lasts, else OTP and Auth), pushes into the store and to the caller, and the trading-day window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "async/race.h"
#include "openapi/quote_context.h"
#include "openapi/tests/async_runner.h"
#include "openapi/tests/fake_quote_server.h"

namespace kestrova::openapi {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::AsyncRunner;
using testing::FakeQuoteServer;
using namespace std::chrono_literals;

// Stands in for the HTTP side: hands out the OTPs the fake accepts and the fake's URL.
class TestConnector final : public QuoteConnector {
 public:
  explicit TestConnector(std::string url, std::vector<std::string> otps = {"otp-1"})
      : url_(std::move(url)), otps_(std::move(otps)) {}
  asio::awaitable<std::expected<std::string, OpenApiError>> request_otp() override {
    std::lock_guard lock(mutex_);
    ++otp_requests_;
    if (fail_otp_) co_return std::unexpected(OpenApiError{HttpClientError{http_error::BadStatus{503}}});
    co_return otps_[std::min(otp_requests_ - 1, otps_.size() - 1)];
  }
  asio::awaitable<bool> credentials_are_us() override { co_return false; }
  asio::awaitable<std::string> quote_ws_url() override { co_return url_; }

  std::size_t otp_requests() {
    std::lock_guard lock(mutex_);
    return otp_requests_;
  }
  void fail_otp(bool f) {
    std::lock_guard lock(mutex_);
    fail_otp_ = f;
  }

 private:
  std::mutex mutex_;
  std::string url_;
  std::vector<std::string> otps_;
  std::size_t otp_requests_ = 0;
  bool fail_otp_ = false;
};

json quote_script() {
  return json{{"otps", {"otp-1", "otp-2"}},
              {"profile",
               {{"member_id", 42},
                {"quote_level", "L1"},
                {"rate_limit", json::array({json{{"command", 11}, {"limit", 10}, {"burst", 20}}})},
                {"quote_level_detail",
                 {{"by_package_key", {{"us", {{"key", "us"}, {"name", "US LV1"}, {"start", 1}, {"end", 2}}}}},
                  {"by_market_code", {{"US", {{"packages", json::array({json{{"key", "us"}, {"name", "US LV1"}}})}}}}}}}}},
              {"quotes",
               {{"AAPL.US",
                 {{"symbol", "AAPL.US"}, {"last_done", "189.5"}, {"prev_close", "188"}, {"open", "188.2"},
                  {"high", "190"}, {"low", ""}, {"timestamp", 1700000000}, {"volume", 1234}, {"turnover", "x"}}}}},
              {"trade_days", {{"US", {{"trade_day", {"20260102"}}, {"half_trade_day", {"20261127"}}}}}}};
}

QuoteSettings quiet_settings() {
  QuoteSettings s;
  s.enable_print_quote_packages = false;
  return s;
}

class QuoteContextFake : public ::testing::Test {
 protected:
  AsyncRunner runner;
  std::shared_ptr<MemoryQuoteLog> log = std::make_shared<MemoryQuoteLog>();
  QuoteCoreOptions options() {
    QuoteCoreOptions o;
    o.log = log;
    o.reconnect_pause = 50ms;
    return o;
  }
};

TEST_F(QuoteContextFake, FirstRequestStartsTheConnectionAndReturnsConvertedQuotes) {
  FakeQuoteServer fake(quote_script());
  auto connector = std::make_shared<TestConnector>(fake.url());
  auto [ctx, pushes] = QuoteContext::try_new(quiet_settings(), connector, options());
  { auto closed = std::move(pushes); }  // the caller never subscribes
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(fake.events().empty());  // a fresh context makes no traffic
  EXPECT_EQ(connector->otp_requests(), 0u);

  auto quotes = runner.run(ctx.quote({"AAPL.US", "NONE.US"}));
  ASSERT_TRUE(quotes.has_value()) << quotes.error().text();
  ASSERT_EQ(quotes->size(), 1u);
  EXPECT_EQ((*quotes)[0].symbol, "AAPL.US");
  EXPECT_EQ((*quotes)[0].last_done.to_string(), "189.5");
  EXPECT_EQ((*quotes)[0].low.to_string(), "0");
  EXPECT_EQ((*quotes)[0].volume, 1234);
  EXPECT_EQ((*quotes)[0].timestamp.unix_seconds(), 1700000000);

  auto requests = fake.requests();
  std::vector<int> commands;
  for (const auto& r : requests) commands.push_back(r["command"]);
  EXPECT_EQ(commands, (std::vector<int>{2, 4, 11}));
  EXPECT_EQ(requests[0]["message"]["token"], "otp-1");
  EXPECT_EQ(requests[0]["timeout"], 5000);
  EXPECT_EQ(requests[1]["message"]["language"], "en");
  EXPECT_EQ(requests[1]["timeout"], 30000);
  EXPECT_EQ(fake.events_of("upgrade")[0]["query"], "version=1&codec=1&platform=9");
  auto profile = ctx.profile();
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->member_id, 42);
  EXPECT_EQ(profile->quote_level, "L1");
  ASSERT_EQ(profile->quote_package_details.size(), 1u);
  EXPECT_EQ(profile->quote_package_details[0].name, "US LV1");

  // A second request makes no start traffic.
  ASSERT_TRUE(runner.run(ctx.quote({"AAPL.US"})).has_value());
  EXPECT_EQ(fake.requests().size(), 4u);
  EXPECT_EQ(connector->otp_requests(), 1u);
  EXPECT_EQ(log->count("connecting to quote server"), 1u);
  EXPECT_EQ(log->count("quote context initialized"), 1u);
  for (const auto& e : log->entries()) {
    for (const auto& [name, value] : e.fields) EXPECT_EQ(value.find("otp-1"), std::string::npos) << e.message;
  }
}

TEST_F(QuoteContextFake, FailedStartIsTheRequestsErrorAndTheNextRequestStartsAgain) {
  FakeQuoteServer fake(quote_script());
  auto connector = std::make_shared<TestConnector>(fake.url());
  connector->fail_otp(true);
  auto [ctx, pushes] = QuoteContext::try_new(quiet_settings(), connector, options());
  auto failed = runner.run(ctx.quote({"AAPL.US"}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), HttpClientError{http_error::BadStatus{503}}.text());
  EXPECT_TRUE(fake.events_of("upgrade").empty());
  connector->fail_otp(false);
  EXPECT_TRUE(runner.run(ctx.quote({"AAPL.US"})).has_value());
  EXPECT_EQ(connector->otp_requests(), 2u);
}

TEST_F(QuoteContextFake, ClientIsClosedOnceTheContextIsGoneAndCancelledThriceIsATimeout) {
  FakeQuoteServer fake(json{{"otps", {"otp-1", "otp-2"}},
                            {"replies", {{"11", json::array({json{{"drop", true}}, json{{"drop", true}}, json{{"drop", true}}})}}}});
  auto connector = std::make_shared<TestConnector>(fake.url(), std::vector<std::string>{"otp-1", "otp-2"});
  auto [ctx, pushes] = QuoteContext::try_new(quiet_settings(), connector, options());
  // Each send is cut by a drop: "cancelled" three times, then "request timeout".
  auto r = runner.run(ctx.quote({"AAPL.US"}), 120s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "request timeout");
  EXPECT_EQ(fake.requests(11).size(), 3u);
  EXPECT_GE(log->count("quote disconnected"), 2u);
  // The reconnection used Reconnect with the held session, not a new OTP.
  EXPECT_GE(fake.requests(3).size(), 1u);
  EXPECT_EQ(fake.requests(2).size(), 1u);

  // Every handle gone: the core ends, its connection closes and the push receiver ends.
  { auto gone = std::move(ctx); }
  auto ended = runner.run([](async::ChannelReceiver<PushEvent>& rx) -> asio::awaitable<bool> {
    auto v = co_await async::race(rx.async_receive(), async::sleep_for(20s));
    co_return v && !*v;
  }(pushes));
  EXPECT_TRUE(ended);
  EXPECT_EQ(log->count("quote context dropped"), 1u);
}

TEST_F(QuoteContextFake, DroppingTheContextEndsItsWaitingRequestAndClosesTheConnection) {
  // The server takes the quote request and never answers it.
  FakeQuoteServer fake(json{{"otps", {"otp-1"}}, {"replies", {{"11", json::array({json{{"silent", true}}})}}}});
  auto connector = std::make_shared<TestConnector>(fake.url());
  auto [ctx, pushes] = QuoteContext::try_new(quiet_settings(), connector, options());
  auto waiting = runner.start(ctx.quote({"AAPL.US"}));
  ASSERT_TRUE(fake.wait_for([](const std::vector<json>& events) {
    for (const auto& e : events) {
      if (e.value("event", "") == "request" && e.value("command", 0) == 11) return true;
    }
    return false;
  }));
  // Dropped on the runner, whose threads read the handle while sending: the fake's log alone is no
  // ordering the thread sanitizer can see.
  runner.run([](QuoteContext& handle) -> asio::awaitable<void> {
    auto gone = std::move(handle);
    co_return;
  }(ctx));
  // Well before the 30 s reply wait would end it as "request timeout".
  auto r = AsyncRunner::wait(std::move(waiting), 20s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Client is closed");
  EXPECT_TRUE(fake.wait_for_event("closed"));
  EXPECT_EQ(log->count("quote context dropped"), 1u);
  EXPECT_EQ(log->count("quote disconnected"), 0u);
}

TEST_F(QuoteContextFake, SubscriptionsPushesAndResubscriptionAfterADrop) {
  FakeQuoteServer fake(quote_script());
  auto connector = std::make_shared<TestConnector>(fake.url());
  auto [ctx, pushes] = QuoteContext::try_new(quiet_settings(), connector, options());
  ASSERT_TRUE(runner.run(ctx.subscribe({"AAPL.US", "TSLA.US"}, SubFlags{SubFlags::QUOTE})).has_value());
  ASSERT_TRUE(runner.run(ctx.subscribe({"AAPL.US"}, SubFlags{SubFlags::DEPTH})).has_value());
  auto subs = runner.run(ctx.subscriptions());
  ASSERT_TRUE(subs.has_value());
  ASSERT_EQ(subs->size(), 2u);
  EXPECT_EQ((*subs)[0].sub_types.bits, SubFlags::QUOTE | SubFlags::DEPTH);

  // A quote push for a subscribed symbol is stored and forwarded; its market's trading days load once.
  ASSERT_EQ(fake.control({{"action", "push"}, {"command", 101},
                          {"message", {{"symbol", "AAPL.US"}, {"sequence", 9}, {"last_done", "190"}, {"timestamp", 1700000100}}}}),
            "ok");
  ASSERT_EQ(fake.control({{"action", "push"}, {"command", 101}, {"message", {{"symbol", "MSFT.US"}, {"last_done", "1"}}}}), "ok");
  ASSERT_EQ(fake.control({{"action", "push"}, {"command", 101}, {"message", {{"symbol", "AAPL.US"}, {"tag", 1}, {"last_done", "5"}}}}), "ok");
  ASSERT_EQ(fake.control({{"action", "push"}, {"command", 102},
                          {"message", {{"symbol", "X.HK"}, {"ask", json::array({json{{"position", 1}, {"price", "2"}}})}}}}), "ok");
  auto got = runner.run([](async::ChannelReceiver<PushEvent>& rx) -> asio::awaitable<std::vector<PushEvent>> {
    std::vector<PushEvent> out;
    while (out.size() < 2) {
      auto v = co_await async::race(rx.async_receive(), async::sleep_for(20s));
      if (!v || !*v) break;
      out.push_back(std::move(**v));
    }
    co_return out;
  }(pushes));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].symbol, "AAPL.US");  // MSFT.US is not subscribed, the Eod quote never forwarded
  EXPECT_EQ(got[1].symbol, "X.HK");
  auto stored = runner.run(ctx.realtime_quote({"AAPL.US", "MSFT.US", "NONE.US"}));
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].last_done.to_string(), "190");  // the Eod push did not merge
  EXPECT_EQ(fake.requests(9).size(), 1u);
  EXPECT_EQ(fake.requests(9)[0]["message"]["market"], "US");

  // Drop the connection: Reconnect with the session, then one Subscribe per flag group.
  ASSERT_EQ(fake.control({{"action", "drop"}}), "ok");
  ASSERT_TRUE(fake.wait_for([](const auto& events) {
    int subs = 0;
    for (const auto& e : events) subs += e.value("event", "") == "request" && e.value("command", 0) == 6 && e.value("conn", 0) == 2;
    return subs >= 2;
  }));
  std::map<std::vector<int>, std::vector<std::string>> groups;
  for (const auto& r : fake.requests(6)) {
    if (r["conn"] != 2) continue;
    EXPECT_FALSE(r["message"].value("is_first_push", false));
    auto symbols = r["message"]["symbol"].get<std::vector<std::string>>();
    std::sort(symbols.begin(), symbols.end());
    groups[r["message"]["sub_type"].get<std::vector<int>>()] = symbols;
  }
  EXPECT_EQ(groups, (std::map<std::vector<int>, std::vector<std::string>>{{{1}, {"TSLA.US"}}, {{1, 2}, {"AAPL.US"}}}));
  EXPECT_EQ(fake.requests(3).size(), 1u);
  EXPECT_EQ(fake.requests(2).size(), 1u);
  EXPECT_EQ(connector->otp_requests(), 1u);
  EXPECT_TRUE(runner.run(ctx.quote({"AAPL.US"})).has_value());
}

TEST_F(QuoteContextFake, RejectedReconnectAuthenticatesAnew) {
  FakeQuoteServer fake(json{{"otps", {"otp-1", "otp-2"}}, {"reconnect", "reject"}});
  auto connector = std::make_shared<TestConnector>(fake.url(), std::vector<std::string>{"otp-1", "otp-2"});
  auto [ctx, pushes] = QuoteContext::try_new(quiet_settings(), connector, options());
  ASSERT_TRUE(runner.run(ctx.connect()).has_value());
  ASSERT_EQ(fake.control({{"action", "drop"}}), "ok");
  ASSERT_TRUE(fake.wait_for([](const auto& events) {
    for (const auto& e : events) {
      if (e.value("event", "") == "request" && e.value("command", 0) == 2 && e.value("conn", 0) == 3) return true;
    }
    return false;
  }));
  EXPECT_EQ(fake.requests(3).size(), 1u);
  EXPECT_EQ(fake.requests(2).back()["message"]["token"], "otp-2");
  EXPECT_GE(log->count("failed to request session id"), 1u);
}

json candlestick_script() {
  auto script = quote_script();
  script["static"] = {{"AAPL.US", "USMain"}, {"TSLA.US", "USMain"}};
  script["candlesticks"] = {
      {"AAPL.US", json::array({json{{"close", "10"}, {"open", "9"}, {"low", "8"}, {"high", "11"}, {"volume", 5},
                                    {"turnover", "50"}, {"timestamp", 1767364200}, {"trade_session", 0}},
                               json{{"close", "12"}, {"open", "10"}, {"low", "10"}, {"high", "12"}, {"volume", 6},
                                    {"turnover", "70"}, {"timestamp", 1767623400}, {"trade_session", 0}}})}};
  return script;
}

std::vector<std::string> symbols_of(const json& request) {
  return request["message"].value("symbol", std::vector<std::string>{});
}
std::vector<int> sub_types_in(const json& request) {
  return request["message"].value("sub_type", std::vector<int>{});
}

TEST_F(QuoteContextFake, CandlestickSubscribeFetchesBoardAndHistoryThenAnswersFromMemory) {
  FakeQuoteServer fake(candlestick_script());
  auto connector = std::make_shared<TestConnector>(fake.url());
  auto [ctx, pushes] = QuoteContext::try_new(quiet_settings(), connector, options());
  const auto day = static_cast<std::int32_t>(quote_proto::Period::Day);

  auto first = runner.run(ctx.subscribe_candlesticks("AAPL.US", day, TradeSessions::Intraday));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[1].close.to_string(), "12");
  EXPECT_EQ((*first)[1].timestamp.unix_seconds(), 1767623400);
  ASSERT_EQ(fake.requests(10).size(), 1u);  // the board
  auto history = fake.requests(19);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["message"]["symbol"], "AAPL.US");
  EXPECT_EQ(history[0]["message"]["period"], day);
  EXPECT_EQ(history[0]["message"]["count"], 1000);
  auto subscribe = fake.requests(6);
  ASSERT_EQ(subscribe.size(), 1u);  // quote and trade pushes feed the candles
  EXPECT_EQ(symbols_of(subscribe[0]), std::vector<std::string>{"AAPL.US"});
  EXPECT_EQ(sub_types_in(subscribe[0]), (std::vector<int>{1, 4}));

  // The same period and sessions again: the list in memory, no traffic.
  auto again = runner.run(ctx.subscribe_candlesticks("AAPL.US", day, TradeSessions::Intraday));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(fake.requests(19).size(), 1u);
  EXPECT_EQ(fake.requests(10).size(), 1u);
  EXPECT_EQ(log->count("subscribed, returns candlesticks in memory"), 1u);
  auto held = runner.run(ctx.realtime_candlesticks("AAPL.US", day, 1));
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].close.to_string(), "12");

  // A symbol the server does not know.
  auto unknown = runner.run(ctx.subscribe_candlesticks("NONE.US", day, TradeSessions::Intraday));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), OpenApiError{openapi_error::InvalidSecuritySymbol{"NONE.US"}}.text());

  // Dropping the only period unsubscribes the quote and trade pushes; with a plain quote subscription
  // of the symbol they stay.
  ASSERT_TRUE(runner.run(ctx.unsubscribe_candlesticks("AAPL.US", day)).has_value());
  auto unsubscribe = fake.requests(7);
  ASSERT_EQ(unsubscribe.size(), 1u);
  EXPECT_EQ(symbols_of(unsubscribe[0]), std::vector<std::string>{"AAPL.US"});
  EXPECT_EQ(sub_types_in(unsubscribe[0]), (std::vector<int>{1, 4}));
  ASSERT_TRUE(runner.run(ctx.subscribe({"TSLA.US"}, SubFlags{SubFlags::QUOTE})).has_value());
  ASSERT_TRUE(runner.run(ctx.subscribe_candlesticks("TSLA.US", day, TradeSessions::Intraday)).has_value());
  ASSERT_TRUE(runner.run(ctx.unsubscribe_candlesticks("TSLA.US", day)).has_value());
  EXPECT_EQ(fake.requests(7).size(), 1u);
}

TEST_F(QuoteContextFake, ResubscribingCandlesticksWithAnotherSessionScopeTakesTheNewScope) {
  FakeQuoteServer fake(candlestick_script());
  auto connector = std::make_shared<TestConnector>(fake.url());
  auto [ctx, pushes] = QuoteContext::try_new(quiet_settings(), connector, options());
  const auto day = static_cast<std::int32_t>(quote_proto::Period::Day);
  struct Step {
    TradeSessions sessions;
    bool from_memory;
  };
  // Each change of scope pulls the history for the new scope and keeps it; the same scope again is
  // answered from memory.
  const Step steps[] = {{TradeSessions::Intraday, false}, {TradeSessions::All, false}, {TradeSessions::All, true},
                        {TradeSessions::Intraday, false}, {TradeSessions::Intraday, true}};
  std::size_t pulls = 0;
  for (std::size_t k = 0; k < std::size(steps); ++k) {
    auto list = runner.run(ctx.subscribe_candlesticks("AAPL.US", day, steps[k].sessions));
    ASSERT_TRUE(list.has_value()) << "step " << k << ": " << list.error().text();
    EXPECT_EQ(list->size(), 2u) << "step " << k;
    auto history = fake.requests(19);
    if (!steps[k].from_memory) ++pulls;
    ASSERT_EQ(history.size(), pulls) << "step " << k;
    EXPECT_EQ(history.back()["message"].value("trade_session", 0), static_cast<int>(steps[k].sessions)) << "step " << k;
  }
}

TEST_F(QuoteContextFake, UnsubscribeGroupsSymbolsByWhatTheyStillNeed) {
  FakeQuoteServer fake(candlestick_script());
  auto connector = std::make_shared<TestConnector>(fake.url());
  auto [ctx, pushes] = QuoteContext::try_new(quiet_settings(), connector, options());
  const auto day = static_cast<std::int32_t>(quote_proto::Period::Day);
  ASSERT_TRUE(runner.run(ctx.subscribe({"A.US", "B.US"}, SubFlags{SubFlags::QUOTE | SubFlags::DEPTH})).has_value());
  ASSERT_TRUE(runner.run(ctx.subscribe({"AAPL.US"}, SubFlags{SubFlags::DEPTH})).has_value());
  ASSERT_TRUE(runner.run(ctx.subscribe_candlesticks("AAPL.US", day, TradeSessions::Intraday)).has_value());
  auto before = fake.requests(7).size();

  // AAPL.US keeps its quote pushes for the candles: only its depth goes, in a request of its own.
  ASSERT_TRUE(runner.run(ctx.unsubscribe({"A.US", "AAPL.US", "B.US"}, SubFlags{SubFlags::QUOTE | SubFlags::DEPTH})).has_value());
  auto requests = fake.requests(7);
  ASSERT_EQ(requests.size(), before + 2);
  std::map<std::vector<int>, std::vector<std::string>> by_types;
  for (std::size_t k = before; k < requests.size(); ++k) by_types[sub_types_in(requests[k])] = symbols_of(requests[k]);
  EXPECT_EQ(by_types[(std::vector<int>{1, 2})], (std::vector<std::string>{"A.US", "B.US"}));
  EXPECT_EQ(by_types[(std::vector<int>{2})], std::vector<std::string>{"AAPL.US"});
  auto subs = runner.run(ctx.subscriptions());
  ASSERT_TRUE(subs.has_value());
  ASSERT_EQ(subs->size(), 1u);  // the candles' symbol only
  EXPECT_EQ((*subs)[0].symbol, "AAPL.US");

  // A symbol with nothing left to drop sends nothing.
  ASSERT_TRUE(runner.run(ctx.unsubscribe({"AAPL.US"}, SubFlags{SubFlags::QUOTE})).has_value());
  EXPECT_EQ(fake.requests(7).size(), before + 2);
}

TEST_F(QuoteContextFake, TradingDaysLoadOnceRetryAfterAFailureAndRefreshDaily) {
  auto script = quote_script();
  script["replies"] = {{"9", json::array({json{{"status", 3}, {"error", {{"code", 1}, {"msg", "busy"}}}}})}};
  FakeQuoteServer fake(script);
  auto connector = std::make_shared<TestConnector>(fake.url());
  auto opts = options();
  opts.trading_day_refresh = 300ms;
  auto [ctx, pushes] = QuoteContext::try_new(quiet_settings(), connector, opts);
  ASSERT_TRUE(runner.run(ctx.subscribe({"AAPL.US"}, SubFlags{SubFlags::QUOTE})).has_value());
  auto push = [&](int sequence) {
    return fake.control({{"action", "push"}, {"command", 101},
                         {"message", {{"symbol", "AAPL.US"}, {"sequence", sequence}, {"last_done", "190"}, {"timestamp", 1700000100}}}});
  };
  auto next_push = [&] {
    return runner.run([](async::ChannelReceiver<PushEvent>& rx) -> asio::awaitable<bool> {
      auto v = co_await async::race(rx.async_receive(), async::sleep_for(20s));
      co_return v && *v;
    }(pushes));
  };

  // The first push's market fetch fails: a warning, the push is still forwarded, and the next push asks again.
  ASSERT_EQ(push(1), "ok");
  ASSERT_TRUE(next_push());
  ASSERT_EQ(log->count("failed to fetch trading days"), 1u);
  for (const auto& e : log->entries()) {
    if (e.message == "failed to fetch trading days") {
      EXPECT_EQ(e.field("market"), "US");
    }
  }
  // Not loaded yet: the daily tick has nothing to refresh, so the failed fetch is the only one.
  ASSERT_EQ(fake.requests(9).size(), 1u);
  ASSERT_EQ(push(2), "ok");
  ASSERT_TRUE(next_push());
  // The second push fetched again; once loaded, a daily tick (300 ms here) may already have asked
  // once more on a slow machine.
  auto fetched = fake.requests(9);
  ASSERT_GE(fetched.size(), 2u);
  EXPECT_EQ(fetched[1]["message"]["market"], "US");
  auto [begin, end] = trade_day_window(std::chrono::system_clock::now());
  EXPECT_EQ(fetched[1]["message"]["end_day"], format_trade_day_dates(end));

  // Loaded now: the daily tick asks again for the loaded market.
  ASSERT_EQ(push(3), "ok");
  ASSERT_TRUE(next_push());
  ASSERT_TRUE(fake.wait_for([](const std::vector<json>& events) {
    std::size_t n = 0;
    for (const auto& e : events) n += e.value("event", "") == "request" && e.value("command", -1) == 9 ? 1 : 0;
    return n >= 4;
  }));
  for (const auto& r : fake.requests(9)) EXPECT_EQ(r["message"]["market"], "US");
  EXPECT_EQ(log->count("failed to fetch trading days"), 1u);
  EXPECT_EQ(log->count("failed to refresh trading days"), 0u);
}

TEST(QuoteTradeDays, WindowAndDates) {
  using namespace std::chrono;
  struct Case {
    sys_seconds now;
    std::string begin, end;
  };
  std::vector<Case> cases = {
      {sys_days{2026y / 1 / 3}, "20251229", "20260128"},
      {sys_days{2024y / 3 / 4}, "20240228", "20240329"},
      {sys_days{2026y / 12 / 14}, "20261209", "20270108"},
      {sys_days{2026y / 1 / 3} + 4h + 30min, "20251229", "20260128"},
  };
  for (const auto& c : cases) {
    auto [b, e] = trade_day_window(c.now);
    EXPECT_EQ(format_trade_day_dates(b), c.begin);
    EXPECT_EQ(format_trade_day_dates(e), c.end);
  }
  EXPECT_EQ(format_trade_day_dates(year_month_day{987y / 3 / 1}), "09870301");
}

TEST(QuotePackages, TableRows) {
  std::vector<MarketQuotePackages> markets = {
      {"US", {{"a", "US LV1", "", {}, {}}, {"b", "US LV2", "", {}, {}}}, ""},
      {"HK", {{"c", "HK", "", {}, {}}}, "expired"},
      {"SG", {}, ""},
  };
  EXPECT_EQ(format_quote_packages(markets),
            "+----+----------------+\n"
            "| US | US LV1, US LV2 |\n"
            "+----+----------------+\n"
            "| HK | expired        |\n"
            "+----+----------------+\n"
            "| SG |                |\n"
            "+----+----------------+\n");
  EXPECT_EQ(sub_types_of(SubFlags{SubFlags::TRADE | SubFlags::QUOTE}),
            (std::vector<quote_proto::SubType>{quote_proto::SubType::Quote, quote_proto::SubType::Trade}));
}

// A wait completed on another thread (the quote runtime's) posts its handler to the runner's context and
// lets go of that context only afterwards: the handler may already have run and the test moved on. The
// runner outlives that hold, as the program's own contexts do by running until they run out of work.
TEST(AsyncRunner, OutlivesAHoldOfAnotherThreadThatEndsAfterItsHandlerRan) {
  std::thread other;
  {
    AsyncRunner runner;
    std::promise<void> ran;
    auto hold = asio::prefer(runner.io().get_executor(), asio::execution::outstanding_work.tracked);
    other = std::thread([hold = std::move(hold), &ran]() mutable {
      asio::post(hold, [&ran] { ran.set_value(); });
      // Taken off the processor here, as a loaded machine may, before the hold ends with this thread.
      std::this_thread::sleep_for(300ms);
    });
    ran.get_future().wait();
  }
  other.join();
}

}  // namespace
}  // namespace kestrova::openapi
