// The caller's handle on the quote side (`QuoteContext`) and the core task behind it: the core connects
// on the first command that needs the quote server (OTP, upgrade, Auth, profile, rate limits), serves
// the commands one after another, keeps the quote store and candlesticks from pushes, refreshes the
// markets' half trading days once a day, and after a lost connection reconnects every 2 s (Reconnect
// while the session lasts, else OTP and Auth) and subscribes again to everything it had.
//
// Creating a context does no network work. Dropping the last copy of a context ends its core task at
// once and closes its connection; a call still waiting for its reply then fails with "Client is closed".
// All core tasks run on one process-wide runtime, stopped when the process exits.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/channel.h"
#include "async/oneshot.h"
#include "openapi/candlesticks.h"
#include "openapi/error.h"
#include "openapi/push_event.h"
#include "openapi/quote_log.h"
#include "openapi/quote_store.h"
#include "openapi/quote_types.h"
#include "openapi/ws_client.h"

namespace kestrova::openapi {

// What the quote side reads of the client's configuration.
struct QuoteSettings {
  std::string language = "en";  // "zh-CN", "en" or "zh-HK"
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::optional<bool> enable_overnight;
  std::optional<PushCandlestickMode> push_candlestick_mode;  // unset: Realtime
  bool enable_print_quote_packages = true;
  std::optional<std::filesystem::path> log_path;
};

// What the quote side needs of the HTTP side: the one-time password of the quote connection, the
// data-centre decision and the quote server's URL (the configured one, or the region's endpoint).
class QuoteConnector {
 public:
  virtual ~QuoteConnector() = default;
  virtual boost::asio::awaitable<std::expected<std::string, OpenApiError>> request_otp() = 0;
  virtual boost::asio::awaitable<bool> credentials_are_us() = 0;
  virtual boost::asio::awaitable<std::string> quote_ws_url() = 0;
};

struct QuoteProfile {
  std::int64_t member_id = 0;
  std::string quote_level;
  std::vector<QuotePackageDetail> quote_package_details;
};

// The profile slot the context shares with its core: written by the core, read through the handle.
struct SharedQuoteProfile {
  mutable std::shared_mutex mutex;
  std::optional<QuoteProfile> profile;
};

// The eight-digit date of the trading-day requests.
std::string format_trade_day_dates(std::chrono::year_month_day date);

// The window of one trading-day request around the UTC date of `now`: five days back, thirty long.
std::pair<std::chrono::year_month_day, std::chrono::year_month_day> trade_day_window(std::chrono::system_clock::time_point now);

struct Subscription {
  std::string symbol;
  SubFlags sub_types;
  std::vector<std::int32_t> candlesticks;  // periods
};

template <class T>
using QuoteResult = std::expected<T, OpenApiError>;

namespace quote_command {
struct Request { std::uint8_t command; Bytes body; async::OneShotSender<QuoteResult<Bytes>> reply; };
struct Connect { async::OneShotSender<QuoteResult<void>> reply; };
struct Subscribe { std::vector<std::string> symbols; SubFlags sub_types; async::OneShotSender<QuoteResult<void>> reply; };
struct Unsubscribe { std::vector<std::string> symbols; SubFlags sub_types; async::OneShotSender<QuoteResult<void>> reply; };
struct SubscribeCandlesticks {
  std::string symbol;
  std::int32_t period;
  TradeSessions trade_sessions;
  async::OneShotSender<QuoteResult<std::vector<Candlestick>>> reply;
};
struct UnsubscribeCandlesticks { std::string symbol; std::int32_t period; async::OneShotSender<QuoteResult<void>> reply; };
struct Subscriptions { async::OneShotSender<std::vector<Subscription>> reply; };
struct RealtimeQuote { std::vector<std::string> symbols; async::OneShotSender<std::vector<openapi::RealtimeQuote>> reply; };
struct RealtimeDepth { std::string symbol; async::OneShotSender<SecurityDepth> reply; };
struct RealtimeTrades { std::string symbol; std::size_t count; async::OneShotSender<std::vector<Trade>> reply; };
struct RealtimeBrokers { std::string symbol; async::OneShotSender<SecurityBrokers> reply; };
struct RealtimeCandlesticks {
  std::string symbol;
  std::int32_t period;
  std::size_t count;
  async::OneShotSender<std::vector<Candlestick>> reply;
};
}  // namespace quote_command

using QuoteCommand =
    std::variant<quote_command::Request, quote_command::Connect, quote_command::Subscribe, quote_command::Unsubscribe,
                 quote_command::SubscribeCandlesticks, quote_command::UnsubscribeCandlesticks,
                 quote_command::Subscriptions, quote_command::RealtimeQuote, quote_command::RealtimeDepth,
                 quote_command::RealtimeTrades, quote_command::RealtimeBrokers, quote_command::RealtimeCandlesticks>;

// Test seams; production code passes none.
struct QuoteCoreOptions {
  async::Clock* clock = nullptr;                  // connection heartbeat, reply waits, reconnect pauses
  std::chrono::steady_clock::duration reconnect_pause = std::chrono::seconds(2);
  std::chrono::steady_clock::duration trading_day_refresh = std::chrono::hours(24);
  std::shared_ptr<QuoteLog> log;                   // in place of the context's log writer
};

class QuoteContext {
 public:
  // Needs no running runtime in the caller; makes no connection.
  static std::pair<QuoteContext, async::ChannelReceiver<PushEvent>> try_new(QuoteSettings settings,
                                                                           std::shared_ptr<QuoteConnector> connector,
                                                                           QuoteCoreOptions options = {});

  // A raw request through the core: a reply "cancelled" is sent again, three attempts in all, then
  // "request timeout"; a closed core is "Client is closed".
  boost::asio::awaitable<QuoteResult<Bytes>> request(std::uint8_t command, Bytes body) const;
  // QuerySecurityQuote for the symbols, converted.
  boost::asio::awaitable<QuoteResult<std::vector<SecurityQuote>>> quote(std::vector<std::string> symbols) const;

  boost::asio::awaitable<QuoteResult<void>> connect() const;
  boost::asio::awaitable<QuoteResult<void>> subscribe(std::vector<std::string> symbols, SubFlags sub_types) const;
  boost::asio::awaitable<QuoteResult<void>> unsubscribe(std::vector<std::string> symbols, SubFlags sub_types) const;
  boost::asio::awaitable<QuoteResult<std::vector<Candlestick>>> subscribe_candlesticks(std::string symbol,
                                                                                       std::int32_t period,
                                                                                       TradeSessions sessions) const;
  boost::asio::awaitable<QuoteResult<void>> unsubscribe_candlesticks(std::string symbol, std::int32_t period) const;
  boost::asio::awaitable<QuoteResult<std::vector<Subscription>>> subscriptions() const;
  boost::asio::awaitable<QuoteResult<std::vector<RealtimeQuote>>> realtime_quote(std::vector<std::string> symbols) const;
  boost::asio::awaitable<QuoteResult<SecurityDepth>> realtime_depth(std::string symbol) const;
  boost::asio::awaitable<QuoteResult<std::vector<Trade>>> realtime_trades(std::string symbol, std::size_t count) const;
  boost::asio::awaitable<QuoteResult<SecurityBrokers>> realtime_brokers(std::string symbol) const;
  boost::asio::awaitable<QuoteResult<std::vector<Candlestick>>> realtime_candlesticks(std::string symbol,
                                                                                     std::int32_t period,
                                                                                     std::size_t count) const;

  std::optional<QuoteProfile> profile() const;
  const std::string& language() const;

  struct Inner;

 private:
  explicit QuoteContext(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// The plain-text table of quote packages (ASCII borders, no header row).
std::string format_quote_packages(const std::vector<MarketQuotePackages>& markets);

// The Subscribe / Unsubscribe topic list of a flag set, in the order Quote, Depth, Brokers, Trade.
std::vector<quote_proto::SubType> sub_types_of(SubFlags flags);

}  // namespace kestrova::openapi
