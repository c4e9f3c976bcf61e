#pragma once
// One real-time quote per requested U.S. symbol for the snapshots, read through a quote connection
// made for the call alone and dropped before it returns. The connection stands behind a narrow
// interface (`QuoteConnector`): the broker's quote context in the program, a double in tests. The
// read never fails as a whole: a symbol without a usable quote gets an issue instead.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/broker_services.h"
#include "app/records/snapshot_records.h"
#include "longbridge/http.h"
#include "longbridge/quote_token.h"
#include "openapi/oauth.h"

namespace kestrova::longbridge {

inline constexpr std::chrono::milliseconds kQuoteRetryPause{2500};

// A session's price as the quote record gives it: the decimal text and the time in Unix seconds.
struct SessionPrice {
  std::string last_done;
  std::int64_t timestamp = 0;
};

// One quote record of the reply, as far as the snapshots read it.
struct QuoteRecord {
  std::string symbol{};  // "SPY.US"
  SessionPrice regular{};
  std::optional<SessionPrice> pre_market{};
  std::optional<SessionPrice> post_market{};
  std::optional<SessionPrice> overnight{};
};

// A failed quote request: the client error's own text and its text in the simple (code and message)
// form, such as "other error: …".
struct QuoteFailure {
  std::string text;
  std::string simple_text;
};

// One quote connection signed in through `handle` (the call's in-memory OAuth handle), used for one request of `request_symbols` ("SPY.US",
// in order, duplicates kept) and closed when the request ends. Abandoning the awaited request closes
// the connection.
class QuoteConnector {
 public:
  virtual ~QuoteConnector() = default;
  virtual boost::asio::awaitable<std::expected<std::vector<QuoteRecord>, QuoteFailure>> quote_once(
      openapi::OAuthHandle handle, std::vector<std::string> request_symbols) = 0;
};

// Where the quote connections come from, and the clock of the deadline and the retry pause.
struct QuoteAccess {
  std::shared_ptr<QuoteConnector> connector;  // none: every request fails as the client would unconfigured
  async::Clock* clock = &async::steady_clock();
};

// The record's quote for the trading session, none when unusable.
std::optional<records::LongbridgeQuote> convert_longbridge_quote(const QuoteRecord& record,
                                                                 records::TradingSession session);

// One issue per input symbol (in order, duplicates included) without a kept quote of exactly that ticker.
std::vector<records::QuoteIssue> select_usable_us_quotes(const std::vector<std::string>& symbols,
                                                         const std::vector<std::string>& usable_tickers);

// "Longbridge real-time quote request failed: " and the simple text, the access token redacted, white
// space collapsed, at most 240 characters.
std::string longbridge_quote_error_messages(const QuoteFailure& failure, std::string_view access_token);

// The request, once more on a new connection after 2.5 s when the first answer is "Client is closed".
boost::asio::awaitable<std::expected<std::vector<QuoteRecord>, QuoteFailure>> fetch_longbridge_quotes(
    const QuoteAccess& quotes, openapi::OAuthHandle handle, std::vector<std::string> request_symbols);

struct QuoteReading {
  std::vector<records::LongbridgeQuote> quotes;  // sorted by ticker (stable)
  std::vector<records::QuoteIssue> issues;
};

// Quotes of `symbols` (plain tickers) in `session`; the session's token is refreshed first when it is
// within the margin. Never fails.
boost::asio::awaitable<QuoteReading> read_longbridge_quotes(const HttpAccess& access, const QuoteAccess& quotes,
                                                            std::vector<std::string> symbols,
                                                            app::LongbridgeOAuthConfig config,
                                                            app::LongbridgeSession session,
                                                            records::TradingSession trading_session);

}  // namespace kestrova::longbridge
