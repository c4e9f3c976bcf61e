/*
 * Runs a quote connection as one coroutine, the core, behind the QuoteContext handle. Calls that
 * need the core put a command with a one-shot reply slot on a channel; quote_core_serve takes
 * commands, socket events and ticks from one inbox and finishes each before the next, so the
 * core's state needs no lock except for the profile it shares with the handle. The first command
 * that needs the server connects and authenticates. Pushes update the store and candlesticks, then
 * go to the caller's channel. After a disconnection the core reconnects and restores its
 * subscriptions. Dropping the last handle ends the core.
 */
#include "openapi/quote_context.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>

#include "async/race.h"

namespace kestrova::openapi {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

std::string format_trade_day_dates(std::chrono::year_month_day date) { return format_trade_date(date); }

// Counts whole UTC days from the given time. The window starts 5 days back and ends 30 days after
// its start, so 25 days ahead: with today as day 100 it runs from day 95 to day 125.
std::pair<std::chrono::year_month_day, std::chrono::year_month_day> trade_day_window(
    std::chrono::system_clock::time_point now) {
  auto today = std::chrono::floor<std::chrono::days>(now);
  auto begin = today - std::chrono::days(5);
  return {std::chrono::year_month_day{begin}, std::chrono::year_month_day{begin + std::chrono::days(30)}};
}

// Lists the set flags in a fixed order, whatever order they were combined in: TRADE | QUOTE gives
// Quote, Trade. Bits other than these four are dropped, and no flags give an empty list.
std::vector<quote_proto::SubType> sub_types_of(SubFlags flags) {
  std::vector<quote_proto::SubType> out;
  if (flags.bits & SubFlags::QUOTE) out.push_back(quote_proto::SubType::Quote);
  if (flags.bits & SubFlags::DEPTH) out.push_back(quote_proto::SubType::Depth);
  if (flags.bits & SubFlags::BROKER) out.push_back(quote_proto::SubType::Brokers);
  if (flags.bits & SubFlags::TRADE) out.push_back(quote_proto::SubType::Trade);
  return out;
}

// Builds a two-column text table. A market's warning, when there is one, takes the place of its
// package names. Market US with packages LV1 and LV2 gives the cells US and LV1, LV2, so the
// widths are 2 and 8 and the border has runs of 4 and 10 dashes. No markets give a single border
// line.
std::string format_quote_packages(const std::vector<MarketQuotePackages>& markets) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& m : markets) {
    std::string second;
    if (!m.warning_msg.empty()) {
      second = m.warning_msg;
    } else {
      for (std::size_t i = 0; i < m.packages.size(); ++i) second += (i ? ", " : "") + m.packages[i].name;
    }
    rows.emplace_back(m.market, second);
  }
  std::size_t w1 = 0, w2 = 0;
  for (const auto& [a, b] : rows) {
    w1 = std::max(w1, a.size());
    w2 = std::max(w2, b.size());
  }
  std::string border = std::string("+").append(w1 + 2, '-').append("+").append(w2 + 2, '-').append("+\n");
  std::string out = border;
  for (const auto& [a, b] : rows) {
    out += "| " + a + std::string(w1 - a.size(), ' ') + " | " + b + std::string(w2 - b.size(), ' ') + " |\n";
    out += border;
  }
  return out;
}

namespace {

OpenApiError ws(WsClientError e) { return OpenApiError{std::move(e)}; }
OpenApiError ws_kind(WsClientError::Kind k) { return OpenApiError{WsClientError{std::move(k)}}; }

bool is_ws_kind_cancelled(const OpenApiError& e) {
  auto* w = std::get_if<WsClientError>(&e.kind);
  return w && std::holds_alternative<ws_error::Cancelled>(w->kind);
}

// ---- the process-wide quote runtime ----

// Kept for the whole process; the work guard stays reachable through the same pointer as the context.
// At exit the runtime is stopped and its threads joined before OpenSSL's own exit cleanup runs: a core
// still tearing down a TLS stream would otherwise race that cleanup. Cores whose contexts are gone get
// a moment to end (their work runs out); the frames of cores still running are left as they are,
// reachable from here, never resumed.
struct QuoteRuntime {
  asio::io_context io;
  // Keeps the threads in run() while the context has no work. Declared after io because it is
  // built from it.
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
  std::vector<std::thread> threads;
};

QuoteRuntime* the_quote_runtime = nullptr;

void stop_quote_runtime() {
  auto* r = the_quote_runtime;
  if (!r) return;
  const auto self = std::this_thread::get_id();
  const bool on_runtime = std::any_of(r->threads.begin(), r->threads.end(), [&](const std::thread& t) { return t.get_id() == self; });
  // Without the guard, io counts as stopped once its remaining work has run out, which is what the
  // loop below waits for.
  r->work.reset();
  // A thread of the runtime that called exit() is still inside a handler, so the work could not
  // run out and the wait would be pointless.
  if (!on_runtime) {
    // Polls every 5 ms for at most 1 second on the real clock. After that, stop() makes run()
    // return even with work left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!r->io.stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  r->io.stop();
  for (auto& t : r->threads) {
    if (!t.joinable()) continue;
    // exit() called from a handler of the runtime itself cannot wait for its own thread.
    if (t.get_id() == self) {
      t.detach();
    } else {
      t.join();
    }
  }
}

asio::io_context& quote_runtime() {
  static QuoteRuntime* runtime = [] {
    // Exit handlers run in the reverse order of their registration: OpenSSL's cleanup is registered
    // by its initialisation, so it runs after ours. The same holds for the process-wide objects the
    // cores use, made here first.
    OPENSSL_init_ssl(0, nullptr);
    async::steady_clock();
    discarding_quote_log();
    auto* r = new QuoteRuntime();
    // hardware_concurrency may return 0, so at least two threads are started.
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    r->threads.reserve(n);
    for (unsigned i = 0; i < n; ++i) r->threads.emplace_back([r] { r->io.run(); });
    the_quote_runtime = r;
    std::atexit(stop_quote_runtime);
    return r;
  }();
  return runtime->io;
}

// One firing of the trading-day timer. The number names the pass of the run loop that started the
// timer, so that ticks left over from an earlier pass can be told apart.
struct Tick {
  std::uint64_t generation = 0;
};
struct CommandsClosed {};
using CoreInput = std::variant<QuoteCommand, WsEvent, Tick, CommandsClosed>;

// Lets a reconnection resume without a new one-time password, as long as the deadline has not
// passed.
struct QuoteSession {
  std::string session_id;
  std::chrono::system_clock::time_point deadline;
};

// The state behind one context. After try_new has filled it, the serving coroutine and what it
// awaits work on it one input at a time, so a handler may wait in the middle of a change without
// another handler getting in between. The profile is the exception, being read by callers'
// threads.
struct QuoteCore {
  QuoteSettings settings;
  std::shared_ptr<QuoteConnector> connector;
  std::shared_ptr<QuoteLog> log;
  async::Clock* clock = nullptr;
  QuoteCoreOptions options;
  async::ChannelSender<PushEvent> push_tx;
  async::ChannelSender<WsEvent> event_tx;
  // Limits from the profile reply at start, handed to each new connection of a reconnection, which
  // does not ask for the profile again.
  std::vector<RateLimitSetting> rate_limits;
  std::optional<QuoteSession> session;
  // What the caller asked for, by symbol. Quotes and trades needed only for candlesticks are not
  // recorded here, which is how handle_push knows not to forward them.
  std::unordered_map<std::string, SubFlags> subscriptions;
  // The cached days by market. An entry exists for each market in trading_day_markets, and both
  // are cleared together on start.
  std::map<Market, HalfTradeDays> trading_days;
  std::set<Market> trading_day_markets;
  QuoteStore store;
  std::shared_ptr<SharedQuoteProfile> profile;
  // Empty until a start has gone through to the end; a value tells quote_core_start that nothing
  // is left to do.
  std::optional<OpenApiWsClient> ws_cli;
  bool commands_closed = false;
  PushCandlestickMode mode = PushCandlestickMode::Realtime;

  async::Clock& the_clock() const { return clock ? *clock : async::steady_clock(); }
  WsConnectOptions connect_options() const {
    WsConnectOptions o;
    o.clock = clock;
    o.log = log;
    return o;
  }
};

// ---- requests of the core ----

template <class Msg>
std::string debug_of(const Msg& m) {
  return quote_proto::debug_text(m);
}

// Asks for the window around today and returns the half trading days of the reply. Every failure,
// from the request to parsing the dates, comes back as an error and leaves the core's cache alone;
// the callers decide what to keep.
awaitable<QuoteResult<std::set<std::chrono::year_month_day>>> request_trading_days(QuoteCore& core,
                                                                                   const OpenApiWsClient& client,
                                                                                   Market market) {
  auto [begin, end] = trade_day_window(std::chrono::system_clock::now());
  quote_proto::MarketTradeDayRequest req{std::string(debug_name(market)), format_trade_day_dates(begin),
                                         format_trade_day_dates(end)};
  core.log->info("ws request", {{"message", debug_of(req)}});
  auto body = co_await ws_request_raw(client, static_cast<std::uint8_t>(quote_proto::Command::QueryMarketTradeDay),
                                      std::nullopt, quote_proto::encode_market_trade_day_request(req));
  if (!body) co_return std::unexpected(ws(body.error()));
  auto reply = quote_proto::decode_market_trade_day_response(*body);
  if (!reply) co_return std::unexpected(ws_kind(ws_error::DecodeMessage{}));
  core.log->info("ws response", {{"message", debug_of(*reply)}});
  auto days = parse_trade_day_list(reply->half_trade_day);
  if (!days) co_return std::unexpected(days.error());
  co_return std::move(*days);
}

// Loads a market's days once. Failures are logged and not remembered, so the next quote or trade
// push of that market asks again; until then candlesticks are updated without half-day
// information.
awaitable<void> fetch_trading_days(QuoteCore& core, Market market) {
  if (core.trading_day_markets.contains(market)) co_return;
  if (!core.ws_cli) co_return;
  auto client = *core.ws_cli;
  auto days = co_await request_trading_days(core, client, market);
  if (!days) {
    core.log->warn("failed to fetch trading days", {{"market", std::string(debug_name(market))}, {"error", days.error().text()}});
    co_return;
  }
  core.trading_days[market] = std::move(*days);
  core.trading_day_markets.insert(market);
}

// ---- start ----

awaitable<QuoteResult<void>> quote_core_start(QuoteCore& core) {
  if (core.ws_cli) co_return QuoteResult<void>{};
  auto otp = co_await core.connector->request_otp();
  if (!otp) co_return std::unexpected(otp.error());
  bool is_us = co_await core.connector->credentials_are_us();
  std::string url = co_await core.connector->quote_ws_url();
  auto request = build_quote_ws_request(core.settings.language, core.settings.extra_headers, url, is_us);
  core.log->info("connecting to quote server", {{"url", url}});
  if (!request) co_return std::unexpected(ws(request.error()));
  // (Arguments are named locals throughout: GCC 12 mishandles class temporaries that live across a
  // suspension.)
  auto connect_options = core.connect_options();
  std::vector<RateLimitSetting> no_limits;
  auto client = co_await ws_client_open(*request, 1, 1, 9, core.event_tx, no_limits, connect_options);
  if (!client) co_return std::unexpected(ws(client.error()));
  core.log->info("quote server connected", {{"url", url}});

  quote_proto::AuthRequest auth{*otp, build_auth_metadata(core.settings.language, core.settings.enable_overnight)};
  auto session = co_await ws_request_auth(*client, auth, *core.log);
  if (!session) co_return std::unexpected(ws(session.error()));

  quote_proto::UserQuoteProfileRequest profile_request{core.settings.language};
  core.log->info("ws request", {{"message", debug_of(profile_request)}});
  auto profile_body = quote_proto::encode_user_quote_profile_request(profile_request);
  auto body = co_await ws_request_raw(*client, static_cast<std::uint8_t>(quote_proto::Command::QueryUserQuoteProfile),
                                      std::nullopt, profile_body);
  if (!body) co_return std::unexpected(ws(body.error()));
  auto profile = quote_proto::decode_user_quote_profile_response(*body);
  if (!profile) co_return std::unexpected(ws_kind(ws_error::DecodeMessage{}));
  core.log->info("ws response", {{"message", debug_of(*profile)}});

  // A reply without level detail is read as one with no packages and no markets.
  quote_proto::UserQuoteLevelDetail detail = profile->quote_level_detail.value_or(quote_proto::UserQuoteLevelDetail{});
  auto packages = convert_package_details(detail.by_package_key);
  if (!packages) co_return std::unexpected(packages.error());
  auto markets = convert_market_package_details(detail.by_market_code);
  if (!markets) co_return std::unexpected(markets.error());

  auto limits = rate_limits_to_buckets(profile->rate_limit, core.log.get());
  // Applied now to the open connection; the same list is saved below for reconnections.
  ws_set_rate_limit(*client, limits);

  auto table = format_quote_packages(*markets);
  if (core.settings.enable_print_quote_packages) std::cout << table << std::endl;

  std::string details = "[";
  for (std::size_t i = 0; i < packages->size(); ++i) details += (i ? ", " : "") + debug_text((*packages)[i]);
  details += "]";
  core.log->info("quote context initialized", {{"member_id", std::to_string(profile->member_id)},
                                               {"quote_level", profile->quote_level},
                                               {"quote_package_details", details}});
  {
    // QuoteContext::profile reads from other threads, so the write takes the exclusive side of the
    // lock, for this assignment only.
    std::unique_lock lock(core.profile->mutex);
    core.profile->profile = QuoteProfile{profile->member_id, profile->quote_level, *packages};
  }
  // The core's own fields are set after the last step that can fail. An earlier failure leaves
  // ws_cli empty and drops the local client, and the next command that needs the server starts
  // over with a new password.
  core.rate_limits = std::move(limits);
  core.trading_days.clear();
  core.trading_day_markets.clear();
  core.ws_cli = std::move(*client);
  core.session = QuoteSession{session->session_id, session->expires};
  co_return QuoteResult<void>{};
}

// ---- reconnect ----

awaitable<bool> quote_core_reconnect(QuoteCore& core) {
  // Pausing before each attempt, the first included, keeps a server that refuses connections from
  // being called in a tight loop.
  co_await core.the_clock().sleep_for(core.options.reconnect_pause);
  bool is_us = co_await core.connector->credentials_are_us();
  std::string url = co_await core.connector->quote_ws_url();
  auto request = build_quote_ws_request(core.settings.language, core.settings.extra_headers, url, is_us);
  core.log->info("connecting to quote server", {{"url", url}});
  if (!request) {
    core.log->error("failed to connect quote server", {{"error", request.error().text()}});
    co_return false;
  }
  auto connect_options = core.connect_options();
  auto limits = core.rate_limits;
  auto client = co_await ws_client_open(*request, 1, 1, 9, core.event_tx, limits, connect_options);
  if (!client) {
    core.log->error("failed to connect quote server", {{"error", client.error().text()}});
    co_return false;
  }
  // Set before authentication: the old connection is replaced, and the run loop serves no command
  // until this function returns true, so none can use it too early.
  core.ws_cli = std::move(*client);
  core.log->info("quote server connected", {{"url", url}});
  auto cli = *core.ws_cli;
  auto metadata = build_auth_metadata(core.settings.language, core.settings.enable_overnight);
  // A session still in date is resumed; at the deadline itself it still counts. Otherwise a new
  // password and a full authentication are needed.
  if (core.session && core.session->deadline >= std::chrono::system_clock::now()) {
    quote_proto::ReconnectRequest reconnect{core.session->session_id, metadata};
    auto s = co_await ws_request_reconnect(cli, reconnect, *core.log);
    if (!s) {
      // Forgotten on failure, so the next attempt goes through the password branch instead of
      // trying the same session again.
      core.session.reset();
      core.log->error("failed to request session id", {{"error", s.error().text()}});
      co_return false;
    }
    core.session = QuoteSession{s->session_id, s->expires};
  } else {
    auto otp = co_await core.connector->request_otp();
    if (!otp) {
      core.log->error("failed to request otp", {{"error", otp.error().text()}});
      co_return false;
    }
    quote_proto::AuthRequest auth{*otp, metadata};
    auto s = co_await ws_request_auth(cli, auth, *core.log);
    if (!s) {
      core.log->error("failed to request session id", {{"error", s.error().text()}});
      co_return false;
    }
    core.session = QuoteSession{s->session_id, s->expires};
  }
  // Groups by exact flags; every symbol with candlesticks also asks for quotes and trades.
  std::map<std::uint8_t, std::set<std::string>> groups;
  // Example: A and B with DEPTH share one request. If A also has candlesticks, it joins the QUOTE
  // | TRADE group too and is subscribed by two requests. Sets keep a symbol from appearing twice
  // in one group.
  for (const auto& [symbol, flags] : core.subscriptions) groups[flags.bits].insert(symbol);
  for (const auto& [symbol, data] : core.store) {
    if (!data.candlesticks.empty()) groups[SubFlags::QUOTE | SubFlags::TRADE].insert(symbol);
  }
  std::string text = "{";
  bool first = true;
  for (const auto& [flags, symbols] : groups) {
    text += (first ? "" : ", ") + format_sub_flags(SubFlags{flags}) + ": {";
    first = false;
    bool f2 = true;
    for (const auto& s : symbols) {
      text += (f2 ? "\"" : ", \"") + s + "\"";
      f2 = false;
    }
    text += "}";
  }
  text += "}";
  core.log->info("resubscribe", {{"subscriptions", text}});
  for (const auto& [flags, symbols] : groups) {
    quote_proto::SubscribeRequest req{std::vector<std::string>(symbols.begin(), symbols.end()), sub_types_of(SubFlags{flags}), false};
    // One failed group fails the whole attempt; the run loop then opens a new connection and sends
    // all groups again, since pushes for the rest would be missing.
    auto r = co_await ws_request_sub_unsub(cli, static_cast<std::uint8_t>(quote_proto::Command::Subscribe), std::nullopt,
                                           req, *core.log);
    if (!r) {
      core.log->error("failed to subscribe topics", {{"error", r.error().text()}});
      co_return false;
    }
  }
  co_return true;
}

// ---- commands ----

// Built outside the coroutines: GCC 12 cannot keep an initializer list's array across a suspension.
quote_proto::SubscribeRequest quote_trade_subscribe(const std::string& symbol) {
  return {{symbol}, {quote_proto::SubType::Quote, quote_proto::SubType::Trade}, true};
}
quote_proto::UnsubscribeRequest quote_trade_unsubscribe(const std::string& symbol) {
  return {{symbol}, {quote_proto::SubType::Quote, quote_proto::SubType::Trade}, false};
}

template <class T>
void answer(async::OneShotSender<T>& slot, T value) {
  slot.send(std::move(value));
}

// Passes a raw request through and returns the reply body undecoded. Errors of the start and of
// the request go to the caller; the core itself keeps running.
awaitable<void> handle(QuoteCore& core, quote_command::Request& c) {
  auto started = co_await quote_core_start(core);
  if (!started) co_return answer(c.reply, QuoteResult<Bytes>(std::unexpected(started.error())));
  auto cli = *core.ws_cli;
  Bytes body = std::move(c.body);
  auto r = co_await ws_request_raw(cli, c.command, std::nullopt, body);
  if (!r) co_return answer(c.reply, QuoteResult<Bytes>(std::unexpected(ws(r.error()))));
  answer(c.reply, QuoteResult<Bytes>(std::move(*r)));
}

awaitable<void> handle(QuoteCore& core, quote_command::Connect& c) {
  answer(c.reply, co_await quote_core_start(core));
}

awaitable<void> handle(QuoteCore& core, quote_command::Subscribe& c) {
  auto started = co_await quote_core_start(core);
  if (!started) co_return answer(c.reply, started);
  auto cli = *core.ws_cli;
  quote_proto::SubscribeRequest req{c.symbols, sub_types_of(c.sub_types), true};
  auto r = co_await ws_request_sub_unsub(cli, static_cast<std::uint8_t>(quote_proto::Command::Subscribe), std::nullopt,
                                         req, *core.log);
  if (!r) co_return answer(c.reply, QuoteResult<void>(std::unexpected(ws(r.error()))));
  // Flags are recorded only after the request has succeeded, so a reconnection does not ask for
  // something that failed before. Repeated calls add up: DEPTH after QUOTE leaves both.
  for (const auto& s : c.symbols) core.subscriptions[s].bits |= c.sub_types.bits;
  answer(c.reply, QuoteResult<void>{});
}

awaitable<void> handle(QuoteCore& core, quote_command::Unsubscribe& c) {
  auto started = co_await quote_core_start(core);
  if (!started) co_return answer(c.reply, started);
  core.log->info("unsubscribe", {{"symbols", [&] {
                                    std::string t = "[";
                                    for (std::size_t i = 0; i < c.symbols.size(); ++i) t += (i ? ", \"" : "\"") + c.symbols[i] + "\"";
                                    return t + "]";
                                  }()},
                                 {"sub_types", format_sub_flags(c.sub_types)}});
  // Symbols are grouped by the flags that may really be dropped at the server, because a request
  // carries one set of flags for all its symbols.
  std::map<std::uint8_t, std::vector<std::string>> groups;
  for (const auto& s : c.symbols) {
    std::uint8_t effective = c.sub_types.bits;
    auto it = core.store.find(s);
    // Candlesticks are built from quotes and trades, so these stay subscribed at the server.
    // Unsubscribing QUOTE | DEPTH for such a symbol sends DEPTH alone; unsubscribing QUOTE sends
    // nothing for it.
    if (it != core.store.end() && !it->second.candlesticks.empty()) effective &= ~(SubFlags::QUOTE | SubFlags::TRADE);
    if (effective == 0) continue;
    groups[effective].push_back(s);
  }
  auto cli = *core.ws_cli;
  for (const auto& [flags, symbols] : groups) {
    quote_proto::UnsubscribeRequest req{symbols, sub_types_of(SubFlags{flags}), false};
    auto r = co_await ws_request_sub_unsub(cli, static_cast<std::uint8_t>(quote_proto::Command::Unsubscribe), std::nullopt,
                                           req,
                                           *core.log);
    if (!r) co_return answer(c.reply, QuoteResult<void>(std::unexpected(ws(r.error()))));
  }
  // The caller's own flags lose everything asked for, including what stayed subscribed above, so
  // those pushes keep feeding candlesticks but are no longer forwarded. A symbol with no flags
  // left is removed.
  for (const auto& s : c.symbols) {
    auto it = core.subscriptions.find(s);
    if (it == core.subscriptions.end()) continue;
    it->second.bits &= static_cast<std::uint8_t>(~c.sub_types.bits);
    if (it->second.bits == 0) core.subscriptions.erase(it);
  }
  answer(c.reply, QuoteResult<void>{});
}

// Works in steps: return the series held in memory if its session scope matches, else learn the
// board, load history, store the series, and make sure quotes and trades are subscribed. The
// history returned is the starting state that later candlestick pushes continue.
awaitable<void> handle(QuoteCore& core, quote_command::SubscribeCandlesticks& c) {
  using R = QuoteResult<std::vector<Candlestick>>;
  auto started = co_await quote_core_start(core);
  if (!started) co_return answer(c.reply, R(std::unexpected(started.error())));
  auto period_text = period_debug_name(c.period);
  core.log->info("subscribe candlesticks", {{"symbol", c.symbol}, {"period", period_text}});
  if (auto it = core.store.find(c.symbol); it != core.store.end()) {
    if (auto s = it->second.candlesticks.find(c.period);
        s != it->second.candlesticks.end() && s->second.trade_sessions == c.trade_sessions) {
      core.log->info("subscribed, returns candlesticks in memory",
                     {{"symbol", c.symbol}, {"period", period_text}, {"trade_sessions", std::string(debug_name(c.trade_sessions))}});
      co_return answer(c.reply, R(s->second.candlesticks));
    }
  }
  core.log->info("fetch symbol board", {{"symbol", c.symbol}});
  core.store[c.symbol];  // stays whatever happens later
  auto cli = *core.ws_cli;
  // The board stays in the store, so a later period of the same symbol skips this request, unless
  // the name received maps to Unknown.
  if (core.store[c.symbol].board == SecurityBoard::Unknown) {
    quote_proto::MultiSecurityRequest req{{c.symbol}};
    core.log->info("ws request", {{"message", debug_of(req)}});
    auto body = co_await ws_request_raw(cli, static_cast<std::uint8_t>(quote_proto::Command::QuerySecurityStaticInfo),
                                        std::nullopt, quote_proto::encode_multi_security_request(req));
    if (!body) co_return answer(c.reply, R(std::unexpected(ws(body.error()))));
    auto info = quote_proto::decode_security_static_info_response(*body);
    if (!info) co_return answer(c.reply, R(std::unexpected(ws_kind(ws_error::DecodeMessage{}))));
    core.log->info("ws response", {{"message", debug_of(*info)}});
    // An empty list is reported as an invalid symbol, before any history is asked for.
    if (info->secu_static_info.empty()) {
      co_return answer(c.reply, R(std::unexpected(OpenApiError{openapi_error::InvalidSecuritySymbol{c.symbol}})));
    }
    core.store[c.symbol].board = security_board_from_name(info->secu_static_info.front().board);
  }
  core.log->info("got the symbol board", {{"symbol", c.symbol}, {"board", std::string(debug_name(core.store[c.symbol].board))}});
  core.log->info("pull history candlesticks", {{"symbol", c.symbol}, {"period", period_text}});
  quote_proto::SecurityCandlestickRequest hreq{c.symbol, quote_proto::Period(c.period), 1000, quote_proto::AdjustType::NoAdjust,
                                               static_cast<std::int32_t>(c.trade_sessions)};
  core.log->info("ws request", {{"message", debug_of(hreq)}});
  auto hbody = co_await ws_request_raw(cli, static_cast<std::uint8_t>(quote_proto::Command::QueryCandlestick), std::nullopt,
                                       quote_proto::encode_security_candlestick_request(hreq));
  if (!hbody) co_return answer(c.reply, R(std::unexpected(ws(hbody.error()))));
  auto history = quote_proto::decode_security_candlestick_response(*hbody);
  if (!history) co_return answer(c.reply, R(std::unexpected(ws_kind(ws_error::DecodeMessage{}))));
  core.log->info("ws response", {{"message", debug_of(*history)}});
  core.log->info("got history candlesticks",
                 {{"symbol", c.symbol}, {"period", period_text}, {"len", std::to_string(history->candlesticks.size())}});
  std::vector<Candlestick> list;
  std::map<TradeSession, TailCandlestick> tails;
  for (auto& raw : history->candlesticks) {
    auto converted = convert_candlestick(std::move(raw));
    if (!converted) co_return answer(c.reply, R(std::unexpected(converted.error())));
    tails[converted->trade_session] = TailCandlestick{*converted, list.size()};
    list.push_back(std::move(*converted));
  }
  core.log->info("candlesticks loaded", {{"symbol", c.symbol}, {"period", period_text},
                                         {"count", std::to_string(list.size())}, {"tails", debug_text(tails)}});
  auto& series = core.store[c.symbol].candlesticks;
  // A series of another session scope is replaced: the new one keeps the scope asked for now.
  series.insert_or_assign(c.period, CandlestickSeries{list, tails, c.trade_sessions});
  auto sub = core.subscriptions.find(c.symbol);
  // Both flags are needed, as candlesticks are updated by quotes and by trades. With just one of
  // them the pair is requested, and core.subscriptions stays as it is, because it holds the
  // caller's own wishes.
  bool has_both = sub != core.subscriptions.end() && (sub->second.bits & SubFlags::QUOTE) && (sub->second.bits & SubFlags::TRADE);
  if (!has_both) {
    core.log->info("subscribe quote for candlesticks", {{"symbol", c.symbol}, {"period", period_text}});
    auto r = co_await ws_request_sub_unsub(cli, static_cast<std::uint8_t>(quote_proto::Command::Subscribe), std::nullopt,
                                           quote_trade_subscribe(c.symbol),
                                           *core.log);
    if (!r) co_return answer(c.reply, R(std::unexpected(ws(r.error()))));
    core.log->info("subscribed quote for candlesticks", {{"symbol", c.symbol}, {"period", period_text}});
  }
  answer(c.reply, R(std::move(list)));
}

// Does not connect: without a store entry there is nothing to remove. The server is told only when
// the caller has no quote or trade subscription of its own for the symbol and no other period is
// left.
awaitable<void> handle(QuoteCore& core, quote_command::UnsubscribeCandlesticks& c) {
  auto it = core.store.find(c.symbol);
  if (it == core.store.end()) co_return answer(c.reply, QuoteResult<void>{});
  it->second.candlesticks.erase(c.period);
  if (auto sub = core.subscriptions.find(c.symbol);
      sub != core.subscriptions.end() && (sub->second.bits & (SubFlags::QUOTE | SubFlags::TRADE))) {
    co_return answer(c.reply, QuoteResult<void>{});
  }
  if (!it->second.candlesticks.empty()) co_return answer(c.reply, QuoteResult<void>{});
  core.log->info("unsubscribe quote for candlesticks", {{"symbol", c.symbol}});
  if (!core.ws_cli) co_return answer(c.reply, QuoteResult<void>{});
  auto cli = *core.ws_cli;
  auto r = co_await ws_request_sub_unsub(cli, static_cast<std::uint8_t>(quote_proto::Command::Unsubscribe), std::nullopt,
                                         quote_trade_unsubscribe(c.symbol),
                                         *core.log);
  if (!r) co_return answer(c.reply, QuoteResult<void>(std::unexpected(ws(r.error()))));
  answer(c.reply, QuoteResult<void>{});
}

// Merges the caller's subscriptions with the symbols of the store. A symbol known from the store
// alone gets a record too, with default flags; the periods are the keys of its series. The map
// gives the list in symbol order.
awaitable<void> handle(QuoteCore& core, quote_command::Subscriptions& c) {
  std::map<std::string, Subscription> out;
  for (const auto& [symbol, flags] : core.subscriptions) {
    if (flags.bits) out[symbol] = Subscription{symbol, flags, {}};
  }
  for (const auto& [symbol, data] : core.store) {
    auto& rec = out[symbol];
    rec.symbol = symbol;
    rec.candlesticks.clear();
    for (const auto& [period, series] : data.candlesticks) rec.candlesticks.push_back(period);
  }
  std::vector<Subscription> list;
  for (auto& [s, r] : out) list.push_back(std::move(r));
  answer(c.reply, std::move(list));
  co_return;
}

// This handler and the four after it read the store and answer without waiting. They do not
// connect, so before any push the answer is whatever the store holds.
awaitable<void> handle(QuoteCore& core, quote_command::RealtimeQuote& c) {
  answer(c.reply, quotes_of(core.store, c.symbols));
  co_return;
}
awaitable<void> handle(QuoteCore& core, quote_command::RealtimeDepth& c) {
  answer(c.reply, depth_of(core.store, c.symbol));
  co_return;
}
awaitable<void> handle(QuoteCore& core, quote_command::RealtimeTrades& c) {
  answer(c.reply, trades_of(core.store, c.symbol, c.count));
  co_return;
}
awaitable<void> handle(QuoteCore& core, quote_command::RealtimeBrokers& c) {
  answer(c.reply, brokers_of(core.store, c.symbol));
  co_return;
}
awaitable<void> handle(QuoteCore& core, quote_command::RealtimeCandlesticks& c) {
  answer(c.reply, candlesticks_of(core.store, c.symbol, c.period, c.count));
  co_return;
}

// The command is taken by value so that it lives in this coroutine's frame; the handlers hold a
// reference to it across their waits.
awaitable<void> quote_core_handle_command(QuoteCore& core, QuoteCommand command) {
  co_await std::visit([&](auto& c) { return handle(core, c); }, command);
}

// ---- pushes ----

awaitable<void> handle_push(QuoteCore& core, std::uint8_t command, const Bytes& body) {
  // A body that cannot be read is logged and dropped; the connection stays up.
  auto parsed = parse_push_message(command, body);
  if (!parsed) {
    core.log->error("failed to parse push message", {{"error", parsed.error().text()}});
    co_return;
  }
  auto& [event, tag] = *parsed;
  // Eod quotes reach neither the store nor the caller, but still update the candlesticks below.
  bool eod = tag && *tag == PushQuoteTag::Eod;
  core.log->info("push event", {{"event", debug_text(event)}, {"tag", tag ? std::string(debug_name(*tag)) : "None"}});
  if (!eod) update_quote_store(core.store, event);
  bool forward = true;
  auto is_quote = std::holds_alternative<PushQuote>(event.detail);
  auto is_trade = std::holds_alternative<PushTrades>(event.detail);
  if (is_quote || is_trade) {
    auto market = market_of_symbol(event.symbol);
    // May ask the server on the first push of a market, which holds back later inputs until the
    // reply or the failure; the half days are needed by the candlestick update that follows.
    if (market) co_await fetch_trading_days(core, *market);
    if (auto it = core.store.find(event.symbol); it != core.store.end() && !it->second.candlesticks.empty()) {
      // Stays null when the market is unknown or its days could not be fetched.
      const HalfTradeDays* half = nullptr;
      if (market) {
        if (auto d = core.trading_days.find(*market); d != core.trading_days.end()) half = &d->second;
      }
      SymbolSeries series{event.symbol, market, it->second.board, it->second.candlesticks};
      auto events = is_quote ? update_candlesticks_on_quote(series, half, core.mode, std::get<PushQuote>(event.detail))
                             : update_candlesticks_on_trade(series, half, core.mode, std::get<PushTrades>(event.detail).trades);
      // Candlestick events go out before the quote or trade that caused them, as the event itself
      // is sent at the end.
      for (auto& e : events) core.push_tx.send(std::move(e));
    }
    auto sub = core.subscriptions.find(event.symbol);
    // The symbol may be subscribed at the server for candlesticks only; then the caller has not
    // asked for this push and gets just the candlestick events. Depth and broker pushes skip this
    // test.
    std::uint8_t need = is_quote ? SubFlags::QUOTE : SubFlags::TRADE;
    forward = sub != core.subscriptions.end() && (sub->second.bits & need);
  }
  if (forward && !eod) core.push_tx.send(std::move(event));
}

// ---- the run loop ----

// Feeds one channel into the core's inbox until it ends or the forwarder is cancelled.
// The forwarder owns its receiver: it ends with the channel (every sender gone) or with the inbox.
template <class T, class Wrap>
awaitable<void> forward_into(async::ChannelReceiver<T> from, async::ChannelSender<CoreInput> to, Wrap wrap,
                             bool report_end) {
  for (;;) {
    auto [ec, value] = co_await from.async_receive(asio::as_tuple(use_awaitable));
    if (ec) co_return;
    if (!value) {
      // Only the commands' end is reported: it means that no caller can send another. An ended
      // event channel needs no action.
      if (report_end) to.send(CommandsClosed{});
      co_return;
    }
    // send fails when the inbox is gone; the forwarder then has nobody to serve.
    if (!to.send(wrap(std::move(*value)))) co_return;
  }
}

awaitable<void> tick_loop(async::Clock& clock, std::chrono::steady_clock::duration period, std::uint64_t generation,
                          async::ChannelSender<CoreInput> to) {
  try {
    // The next time is counted from the last planned one, not from when the sleep ended, so delays
    // do not add up. With a period of 10 s the ticks are planned for 10, 20 and 30 even if one is
    // late. The first comes after a full period.
    auto next = clock.now() + period;
    for (;;) {
      co_await clock.sleep_until(next);
      next += period;
      if (!to.send(Tick{generation})) co_return;
    }
  } catch (const boost::system::system_error&) {
  }
}

// Nothing is sent on this channel. The wait ends when its one sender, held by Inner, is destroyed,
// and with it the race in quote_core_run.
awaitable<void> wait_closed(async::ChannelReceiver<bool>& lifetime) {
  co_await lifetime.async_receive();
}

// The outer loop makes one pass per connection period, ended by a disconnection; the inner loop
// takes one input at a time until that happens or the commands end. Both forwarders are started
// once and outlive the passes, so commands sent while reconnecting wait in the inbox in their
// order.
awaitable<void> quote_core_serve(std::shared_ptr<QuoteCore> core_ptr, async::ChannelReceiver<QuoteCommand> commands,
                                 async::ChannelReceiver<WsEvent> events) {
  QuoteCore& core = *core_ptr;
  auto executor = co_await asio::this_coro::executor;
  auto [inbox_tx, inbox] = async::make_channel<CoreInput>();
  // The events' forwarder ends once the core and its connections have dropped their senders; the
  // commands' forwarder once every handle is gone.
  asio::co_spawn(executor,
                 forward_into<WsEvent>(std::move(events), inbox_tx, [](WsEvent e) { return CoreInput(std::move(e)); }, false),
                 asio::detached);
  asio::co_spawn(executor,
                 forward_into<QuoteCommand>(std::move(commands), inbox_tx, [](QuoteCommand c) { return CoreInput(std::move(c)); }, true),
                 asio::detached);
  // The daily tick of one pass; its signal lives as long as the tick's coroutine does.
  std::shared_ptr<asio::cancellation_signal> stop_ticks;
  // Does nothing without a timer. The reset drops this side's share only; the timer's own share
  // keeps the signal alive until it has ended.
  auto stop_tick = [&] {
    if (stop_ticks) stop_ticks->emit(asio::cancellation_type::terminal);
    stop_ticks.reset();
  };
  std::uint64_t generation = 0;
  try {
    for (;;) {
      if (core.commands_closed) break;
      ++generation;
      stop_tick();
      stop_ticks = std::make_shared<asio::cancellation_signal>();
      // The old timer is stopped before the new one is made, so each pass has its own. consign
      // ties the signal to the completion handler, since the slot points into it.
      asio::co_spawn(executor, tick_loop(core.the_clock(), core.options.trading_day_refresh, generation, inbox_tx),
                     asio::bind_cancellation_slot(stop_ticks->slot(), asio::consign(asio::detached, stop_ticks)));
      std::optional<WsClientError> disconnected;
      while (!disconnected && !core.commands_closed) {
        // Each input is handled to its end before the next is taken. While a command waits for its
        // reply, pushes and other commands queue here.
        auto input = co_await inbox.async_receive();
        if (!input) {
          core.commands_closed = true;
          break;
        }
        if (auto* cmd = std::get_if<QuoteCommand>(&*input)) {
          co_await quote_core_handle_command(core, std::move(*cmd));
        } else if (auto* ev = std::get_if<WsEvent>(&*input)) {
          if (auto* push = std::get_if<ws_event::Push>(ev)) {
            co_await handle_push(core, push->command, push->body);
          } else {
            disconnected = std::get<ws_event::Error>(*ev).error;
          }
        } else if (auto* tick = std::get_if<Tick>(&*input)) {
          // A tick may still lie in the inbox when its timer is stopped: after the first
          // reconnection generation is 2 and a leftover Tick of 1 is ignored. Before the first
          // start there is nothing to refresh.
          if (tick->generation != generation || !core.ws_cli) continue;
          auto cli = *core.ws_cli;
          // The markets already loaded are asked again directly, since fetch_trading_days would
          // skip them. On failure the old days stay in use until a later tick.
          auto markets = core.trading_day_markets;
          for (auto market : markets) {
            auto days = co_await request_trading_days(core, cli, market);
            if (days) {
              core.trading_days[market] = std::move(*days);
            } else {
              core.log->warn("failed to refresh trading days",
                             {{"market", std::string(debug_name(market))}, {"error", days.error().text()}});
            }
          }
        } else {
          core.commands_closed = true;
        }
      }
      if (core.commands_closed) break;
      core.log->error("quote disconnected", {{"error", disconnected->text()}});
      stop_tick();
      // Tries until it succeeds. There is no limit on attempts; dropping the context ends the loop
      // by cancellation.
      while (!co_await quote_core_reconnect(core)) {
      }
    }
  } catch (const boost::system::system_error&) {
  }
  // Reached after the loop ends and after a cancellation caught above. The reset releases the
  // core's hold on the connection.
  stop_tick();
  core.ws_cli.reset();
}

// The core stops as soon as the context is gone, also in the middle of a command, a start or a
// reconnection: whatever it awaits is cancelled, its connection closes, and a request still waiting
// for its reply gets "Client is closed" (its reply slot goes with the core).
awaitable<void> quote_core_run(std::shared_ptr<QuoteCore> core, async::ChannelReceiver<QuoteCommand> commands,
                               async::ChannelReceiver<WsEvent> events, async::ChannelReceiver<bool> lifetime) {
  co_await async::race(quote_core_serve(core, std::move(commands), std::move(events)), wait_closed(lifetime));
}

}  // namespace

// ---- the handle ----

struct QuoteContext::Inner {
  std::shared_ptr<QuoteLog> log;
  std::string language;
  // Calls copy this sender, so it says nothing about whether the context is still in use; lifetime
  // does, being held here alone.
  async::ChannelSender<QuoteCommand> commands;
  async::ChannelSender<bool> lifetime;
  std::shared_ptr<SharedQuoteProfile> profile;
  ~Inner() {
    if (log) log->info("quote context dropped");
  }
};

std::pair<QuoteContext, async::ChannelReceiver<PushEvent>> QuoteContext::try_new(QuoteSettings settings,
                                                                                std::shared_ptr<QuoteConnector> connector,
                                                                                QuoteCoreOptions options) {
  auto log = options.log ? options.log : create_context_log_writer(settings.log_path, "quote");
  log->info("creating quote context",
            {{"language", settings.language},
             {"enable_overnight", settings.enable_overnight ? (*settings.enable_overnight ? "Some(true)" : "Some(false)") : "None"},
             {"push_candlestick_mode",
              settings.push_candlestick_mode
                  ? (*settings.push_candlestick_mode == PushCandlestickMode::Realtime ? "Some(Realtime)" : "Some(Confirmed)")
                  : "None"},
             {"enable_print_quote_packages", settings.enable_print_quote_packages ? "true" : "false"}});
  auto [command_tx, command_rx] = async::make_channel<QuoteCommand>();
  auto [push_tx, push_rx] = async::make_channel<PushEvent>();
  auto [lifetime_tx, lifetime_rx] = async::make_channel<bool>();
  auto profile = std::make_shared<SharedQuoteProfile>();

  auto core = std::make_shared<QuoteCore>();
  core->settings = settings;
  core->connector = std::move(connector);
  core->log = log;
  core->clock = options.clock;
  core->options = options;
  core->push_tx = std::move(push_tx);
  auto [event_tx, event_rx] = async::make_channel<WsEvent>();
  core->event_tx = std::move(event_tx);
  core->profile = profile;
  core->mode = settings.push_candlestick_mode.value_or(PushCandlestickMode::Realtime);

  auto& runtime = quote_runtime();
  // The strand runs the core's handlers one at a time although the runtime has several threads;
  // the forwarders and timers are spawned on the same executor. The receivers move into the
  // coroutine, so they end with it and later sends show that the core is gone.
  asio::co_spawn(asio::make_strand(runtime),
                 quote_core_run(std::move(core), std::move(command_rx), std::move(event_rx), std::move(lifetime_rx)),
                 asio::detached);
  log->info("quote context created");
  // The handle keeps the other ends, two senders and the shared profile, but no pointer to the
  // core. So it does not own the core, which ends when the last reference to Inner goes.
  auto inner = std::make_shared<Inner>();
  inner->language = settings.language;
  inner->commands = std::move(command_tx);
  inner->lifetime = std::move(lifetime_tx);
  inner->profile = profile;
  inner->log = log;
  return {QuoteContext(std::move(inner)), std::move(push_rx)};
}

namespace {
// Empty in two cases: the command could not be queued, or the core dropped the reply slot without
// an answer. Both mean that the core has ended, and the callers turn them into client_closed().
template <class T, class Command>
awaitable<std::optional<T>> call(const async::ChannelSender<QuoteCommand>& commands, Command command,
                                 async::OneShotReceiver<T> reply) {
  if (!commands.send(QuoteCommand(std::move(command)))) co_return std::nullopt;
  co_return co_await reply.async_receive();
}

OpenApiError client_closed() { return ws_kind(ws_error::ClientClosed{}); }
}  // namespace

// The calls keep a copy of the command sender, not of the context: dropping the last handle ends the
// core even while a call waits for its reply, and the call then fails with "Client is closed".
awaitable<QuoteResult<Bytes>> QuoteContext::request(std::uint8_t command, Bytes body) const {
  auto commands = inner_->commands;
  // Up to three attempts, and only for requests that ended as cancelled; other errors and replies
  // are returned at once. Each attempt is queued anew, so if the core is reconnecting it waits in
  // the inbox until that is done. Three cancellations give a timeout error.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto [tx, rx] = async::make_oneshot<QuoteResult<Bytes>>();
    // body is copied, not moved, as another attempt may need it; the reply slot is new each time.
    quote_command::Request request{command, body, std::move(tx)};
    auto r = co_await call<QuoteResult<Bytes>>(commands, std::move(request), std::move(rx));
    if (!r) co_return std::unexpected(client_closed());
    if (!*r && is_ws_kind_cancelled(r->error())) continue;
    co_return std::move(*r);
  }
  co_return std::unexpected(ws_kind(ws_error::RequestTimeout{}));
}

// Asks the server, unlike realtime_quote, which reads the store. One quote that cannot be
// converted fails the whole call.
awaitable<QuoteResult<std::vector<SecurityQuote>>> QuoteContext::quote(std::vector<std::string> symbols) const {
  quote_proto::MultiSecurityRequest req{std::move(symbols)};
  auto encoded = quote_proto::encode_multi_security_request(req);
  auto body = co_await request(static_cast<std::uint8_t>(quote_proto::Command::QuerySecurityQuote),
                               encoded);
  if (!body) co_return std::unexpected(body.error());
  auto reply = quote_proto::decode_security_quote_response(*body);
  if (!reply) co_return std::unexpected(OpenApiError{reply.error()});
  std::vector<SecurityQuote> out;
  for (auto& q : reply->secu_quote) {
    auto converted = convert_security_quote(std::move(q));
    if (!converted) co_return std::unexpected(converted.error());
    out.push_back(std::move(*converted));
  }
  co_return out;
}

// The shared body of the calls below. It declares commands, tx, rx, command and r in the calling
// function, so the command expression can move tx into itself and the caller finishes with r.
// ResultT must be the type of the command's reply slot. Expressions with commas inside braces need
// the outer parentheses, or the preprocessor would split them into several arguments.
#define KQ_SIMPLE_CALL(ResultT, CommandExpr)                                          \
  auto commands = inner_->commands;                                                   \
  auto [tx, rx] = async::make_oneshot<ResultT>();                                     \
  auto command = CommandExpr;                                                         \
  auto r = co_await call<ResultT>(commands, std::move(command), std::move(rx));      \
  if (!r) co_return std::unexpected(client_closed());

awaitable<QuoteResult<void>> QuoteContext::connect() const {
  KQ_SIMPLE_CALL(QuoteResult<void>, (quote_command::Connect{std::move(tx)}))
  co_return std::move(*r);
}
awaitable<QuoteResult<void>> QuoteContext::subscribe(std::vector<std::string> symbols, SubFlags sub_types) const {
  KQ_SIMPLE_CALL(QuoteResult<void>, (quote_command::Subscribe{std::move(symbols), sub_types, std::move(tx)}))
  co_return std::move(*r);
}
awaitable<QuoteResult<void>> QuoteContext::unsubscribe(std::vector<std::string> symbols, SubFlags sub_types) const {
  KQ_SIMPLE_CALL(QuoteResult<void>, (quote_command::Unsubscribe{std::move(symbols), sub_types, std::move(tx)}))
  co_return std::move(*r);
}
awaitable<QuoteResult<std::vector<Candlestick>>> QuoteContext::subscribe_candlesticks(std::string symbol, std::int32_t period,
                                                                                      TradeSessions sessions) const {
  KQ_SIMPLE_CALL(QuoteResult<std::vector<Candlestick>>,
                 (quote_command::SubscribeCandlesticks{std::move(symbol), period, sessions, std::move(tx)}))
  co_return std::move(*r);
}
awaitable<QuoteResult<void>> QuoteContext::unsubscribe_candlesticks(std::string symbol, std::int32_t period) const {
  KQ_SIMPLE_CALL(QuoteResult<void>, (quote_command::UnsubscribeCandlesticks{std::move(symbol), period, std::move(tx)}))
  co_return std::move(*r);
}
// The core answers with a plain list, so the one error here is a closed client; the same holds for
// the realtime calls below.
awaitable<QuoteResult<std::vector<Subscription>>> QuoteContext::subscriptions() const {
  KQ_SIMPLE_CALL(std::vector<Subscription>, (quote_command::Subscriptions{std::move(tx)}))
  co_return std::move(*r);
}
awaitable<QuoteResult<std::vector<RealtimeQuote>>> QuoteContext::realtime_quote(std::vector<std::string> symbols) const {
  KQ_SIMPLE_CALL(std::vector<RealtimeQuote>, (quote_command::RealtimeQuote{std::move(symbols), std::move(tx)}))
  co_return std::move(*r);
}
awaitable<QuoteResult<SecurityDepth>> QuoteContext::realtime_depth(std::string symbol) const {
  KQ_SIMPLE_CALL(SecurityDepth, (quote_command::RealtimeDepth{std::move(symbol), std::move(tx)}))
  co_return std::move(*r);
}
awaitable<QuoteResult<std::vector<Trade>>> QuoteContext::realtime_trades(std::string symbol, std::size_t count) const {
  KQ_SIMPLE_CALL(std::vector<Trade>, (quote_command::RealtimeTrades{std::move(symbol), count, std::move(tx)}))
  co_return std::move(*r);
}
awaitable<QuoteResult<SecurityBrokers>> QuoteContext::realtime_brokers(std::string symbol) const {
  KQ_SIMPLE_CALL(SecurityBrokers, (quote_command::RealtimeBrokers{std::move(symbol), std::move(tx)}))
  co_return std::move(*r);
}
awaitable<QuoteResult<std::vector<Candlestick>>> QuoteContext::realtime_candlesticks(std::string symbol, std::int32_t period,
                                                                                     std::size_t count) const {
  KQ_SIMPLE_CALL(std::vector<Candlestick>, (quote_command::RealtimeCandlesticks{std::move(symbol), period, count, std::move(tx)}))
  co_return std::move(*r);
}
#undef KQ_SIMPLE_CALL

// Returns a copy made under the shared lock, so the core may replace the profile afterwards. Empty
// until a start has read the profile; this call does not start one.
std::optional<QuoteProfile> QuoteContext::profile() const {
  std::shared_lock lock(inner_->profile->mutex);
  return inner_->profile->profile;
}

// The reference lives as long as the context's shared state; copy the text to keep it longer.
const std::string& QuoteContext::language() const { return inner_->language; }

}  // namespace kestrova::openapi
