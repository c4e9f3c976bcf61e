// Prints the latency of a quote request through the loopback fake quote server over TLS, cold (a new
// context: OTP, TLS, upgrade, Auth, profile, then the request) and warm (a connected context); how many
// pushes per second go through parsing and the quote store; and how many candlestick updates per
// second the trades of a symbol with a minute and a day series make.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "async/race.h"
#include "openapi/candlesticks.h"
#include "openapi/push_event.h"
#include "openapi/quote_context.h"
#include "openapi/quote_store.h"
#include "openapi/tests/async_runner.h"
#include "openapi/tests/fake_quote_server.h"
#include "openapi/tests/fixed_connector.h"

namespace {

using namespace kestrova::openapi;
namespace asio = boost::asio;
namespace async = kestrova::async;
using nlohmann::json;
using kestrova::openapi::testing::FixedConnector;
using namespace std::chrono_literals;

// ---- quotes through the fake ----

json fake_script() {
  return json{{"otps", {"otp-1"}},
              {"profile", {{"member_id", 1}, {"quote_level", "L1"}, {"rate_limit", json::array()}}},
              {"quotes",
               {{"AAPL.US",
                 {{"symbol", "AAPL.US"}, {"last_done", "189.5"}, {"prev_close", "188"}, {"open", "188.2"},
                  {"high", "190"}, {"low", "187"}, {"timestamp", 1700000000}, {"volume", 1234}, {"turnover", "233456.5"}}}}}};
}

QuoteContext new_context(const std::shared_ptr<QuoteConnector>& connector, async::ChannelReceiver<PushEvent>& pushes) {
  QuoteSettings settings;
  settings.enable_print_quote_packages = false;
  QuoteCoreOptions options;
  options.log = discarding_quote_log();
  auto [ctx, rx] = QuoteContext::try_new(std::move(settings), connector, options);
  pushes = std::move(rx);
  return ctx;
}

bool quote_ok(testing::AsyncRunner& runner, const QuoteContext& ctx, benchmark::State& state) {
  auto quotes = runner.run(ctx.quote({"AAPL.US"}));
  if (!quotes || quotes->size() != 1) {
    state.SkipWithError(quotes ? "wrong record count" : quotes.error().text().c_str());
    return false;
  }
  return true;
}

void BM_ColdQuoteThroughTheFake(benchmark::State& state) {
  testing::FakeQuoteServer fake(fake_script());
  testing::AsyncRunner runner;
  auto connector = std::make_shared<FixedConnector>(fake.url());
  for (auto _ : state) {
    async::ChannelReceiver<PushEvent> pushes;
    auto ctx = new_context(connector, pushes);
    if (!quote_ok(runner, ctx, state)) break;
    // Not timed: the drop and the end of the core (its push channel closes).
    state.PauseTiming();
    { auto gone = std::move(ctx); }
    runner.run([](async::ChannelReceiver<PushEvent>& rx) -> asio::awaitable<void> {
      co_await async::race(rx.async_receive(), async::sleep_for(60s));
    }(pushes));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ColdQuoteThroughTheFake)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_WarmQuoteThroughTheFake(benchmark::State& state) {
  testing::FakeQuoteServer fake(fake_script());
  testing::AsyncRunner runner;
  auto connector = std::make_shared<FixedConnector>(fake.url());
  async::ChannelReceiver<PushEvent> pushes;
  auto ctx = new_context(connector, pushes);
  if (!quote_ok(runner, ctx, state)) return;  // connects
  for (auto _ : state) {
    if (!quote_ok(runner, ctx, state)) break;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WarmQuoteThroughTheFake)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

// ---- pushes through the store ----

void varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
void vi(Bytes& out, std::uint32_t tag, std::uint64_t v) {
  varint(out, tag << 3);
  varint(out, v);
}
void ld(Bytes& out, std::uint32_t tag, const Bytes& content) {
  varint(out, (tag << 3) | 2);
  varint(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}
void str(Bytes& out, std::uint32_t tag, std::string_view s) { ld(out, tag, Bytes(s.begin(), s.end())); }

Bytes push_quote_body(std::int64_t sequence) {
  Bytes b;
  str(b, 1, "AAPL.US");
  vi(b, 2, static_cast<std::uint64_t>(sequence));
  str(b, 3, "189.53");
  str(b, 4, "188.10");
  str(b, 5, "190.25");
  str(b, 6, "187.02");
  vi(b, 7, 1741613400);
  vi(b, 8, 52345678);
  str(b, 9, "9912345678.915");
  vi(b, 12, 300);
  str(b, 13, "56859.00");
  return b;
}

Bytes push_trade_body(std::int64_t sequence, int trades) {
  Bytes b;
  str(b, 1, "AAPL.US");
  vi(b, 2, static_cast<std::uint64_t>(sequence));
  for (int i = 0; i < trades; ++i) {
    Bytes t;
    str(t, 1, "189.53");
    vi(t, 2, 100 + i);
    vi(t, 3, 1741613400 + i);
    str(t, 4, "");
    vi(t, 5, 1);
    ld(b, 3, t);
  }
  return b;
}

Bytes push_depth_body(std::int64_t sequence) {
  Bytes b;
  str(b, 1, "AAPL.US");
  vi(b, 2, static_cast<std::uint64_t>(sequence));
  for (int side = 3; side <= 4; ++side) {
    for (int position = 1; position <= 10; ++position) {
      Bytes d;
      vi(d, 1, static_cast<std::uint64_t>(position));
      str(d, 2, side == 3 ? "189.60" : "189.50");
      vi(d, 3, 1000);
      vi(d, 4, 3);
      ld(b, static_cast<std::uint32_t>(side), d);
    }
  }
  return b;
}

// One push: parsed from its body, then merged into the store (as the core does for every push).
void push_through_store(benchmark::State& state, std::uint8_t command, const Bytes& body) {
  QuoteStore store;
  for (auto _ : state) {
    auto parsed = parse_push_message(command, body);
    if (!parsed) {
      state.SkipWithError(parsed.error().text().c_str());
      break;
    }
    update_quote_store(store, parsed->first);
    benchmark::DoNotOptimize(store);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_QuotePushThroughTheStore(benchmark::State& state) { push_through_store(state, 101, push_quote_body(1)); }
BENCHMARK(BM_QuotePushThroughTheStore);

void BM_DepthPushThroughTheStore(benchmark::State& state) { push_through_store(state, 102, push_depth_body(1)); }
BENCHMARK(BM_DepthPushThroughTheStore);

// Five trades a push; the store's trade list stays at its bound of 1,000 once full.
void BM_TradePushThroughTheStore(benchmark::State& state) { push_through_store(state, 104, push_trade_body(1, 5)); }
BENCHMARK(BM_TradePushThroughTheStore);

// ---- candlestick updates ----

Decimal dec(std::string_view text) { return *Decimal::parse(text); }

// A minute and a day series of AAPL.US opened at 09:30 New York time on 2025-03-10.
std::map<std::int32_t, CandlestickSeries> fresh_series(DateTime open, DateTime day) {
  auto series_of = [](Candlestick k) {
    CandlestickSeries s;
    s.trade_sessions = TradeSessions::Intraday;
    s.tails[k.trade_session] = TailCandlestick{k, 0};
    s.candlesticks.push_back(k);
    return s;
  };
  Candlestick k;
  k.open = k.high = k.low = k.close = dec("189.5");
  k.volume = 100;
  k.turnover = dec("18950");
  k.trade_session = TradeSession::Intraday;
  k.open_updated = true;
  std::map<std::int32_t, CandlestickSeries> out;
  k.timestamp = open;
  out.emplace(1, series_of(k));
  k.timestamp = day;
  out.emplace(1000, series_of(k));
  return out;
}

// One trade a second through the regular session (a new minute candlestick every 60 trades); the
// series start again after the session's 23,400 seconds.
void BM_CandlestickUpdatesFromTrades(benchmark::State& state) {
  const std::int64_t open = 1741613400;  // 2025-03-10 09:30:00 America/New_York
  const auto open_time = *DateTime::from_unix_utc(open);
  const auto day_time = *DateTime::from_unix_utc(1741579200);  // 2025-03-10 00:00 America/New_York
  auto series = fresh_series(open_time, day_time);
  std::vector<Trade> trades(1);
  trades[0].price = dec("189.55");
  trades[0].volume = 100;
  trades[0].trade_session = TradeSession::Intraday;
  std::int64_t second = 0;
  std::size_t events = 0;
  for (auto _ : state) {
    if (second == 23400) {
      state.PauseTiming();
      series = fresh_series(open_time, day_time);
      second = 0;
      state.ResumeTiming();
    }
    trades[0].timestamp = *DateTime::from_unix_utc(open + second++);
    SymbolSeries symbol{"AAPL.US", Market::US, SecurityBoard::USMain, series};
    auto out = update_candlesticks_on_trade(symbol, nullptr, PushCandlestickMode::Realtime, trades);
    events += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["events_per_trade"] =
      benchmark::Counter(static_cast<double>(events) / static_cast<double>(std::max<std::int64_t>(1, state.iterations())));
}
BENCHMARK(BM_CandlestickUpdatesFromTrades);

// A quote push on the day series (the minute series follows trades only on this board).
void BM_CandlestickUpdatesFromQuotes(benchmark::State& state) {
  const std::int64_t open = 1741613400;
  const auto open_time = *DateTime::from_unix_utc(open);
  const auto day_time = *DateTime::from_unix_utc(1741579200);
  auto series = fresh_series(open_time, day_time);
  auto parsed = parse_push_message(101, push_quote_body(1));
  if (!parsed) {
    state.SkipWithError(parsed.error().text().c_str());
    return;
  }
  auto quote = std::get<PushQuote>(parsed->first.detail);
  std::int64_t second = 0;
  std::size_t events = 0;
  for (auto _ : state) {
    quote.timestamp = *DateTime::from_unix_utc(open + (second++ % 23400));
    SymbolSeries symbol{"AAPL.US", Market::US, SecurityBoard::USMain, series};
    auto out = update_candlesticks_on_quote(symbol, nullptr, PushCandlestickMode::Realtime, quote);
    events += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["events_per_quote"] =
      benchmark::Counter(static_cast<double>(events) / static_cast<double>(std::max<std::int64_t>(1, state.iterations())));
}
BENCHMARK(BM_CandlestickUpdatesFromQuotes);

}  // namespace

BENCHMARK_MAIN();
