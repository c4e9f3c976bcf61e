/*
 * Reads live prices for a list of tickers and answers with sorted quotes plus an issue for each
 * requested symbol that got none. read_longbridge_quotes adds the market suffix, builds the OAuth
 * handle, races the fetch against a deadline, then converts and checks the records. If the handle,
 * the deadline or the request fails, all requested symbols get the same issue text. The fetch goes
 * through a replaceable connector and is tried a second time when the client reports itself
 * closed.
 */
#include "longbridge/quotes.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "app/unicode.h"
#include "async/race.h"
#include "longbridge/reply_values.h"

namespace kestrova::longbridge {
namespace {

constexpr const char* kClientClosed = "Client is closed";
// Counts characters, not bytes, and applies to the failure's own text without the fixed prefix.
constexpr std::size_t kMessageLimit = 240;

// The decimal text as the nearest double, when finite and above 0.
std::optional<double> usable_price(const std::string& text) {
  auto value = parse_longbridge_decimal(text);
  // The finite test is needed beside the comparison, because NaN <= 0 is false. "12.5" passes; "0"
  // and "-1" do not.
  if (!value || !std::isfinite(*value) || *value <= 0) return std::nullopt;
  return value;
}

// Whole seconds within the years 0000 to 9999.
std::optional<records::Instant> instant_of_seconds(std::int64_t seconds) {
  constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  // Both ends count as inside, and a time outside gives no value, which makes the conversion drop
  // the quote.
  if (seconds < kFirst || seconds > kLast) return std::nullopt;
  return records::Instant(std::chrono::seconds(seconds));
}

bool is_white(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Split at runs of white space (Unicode's, for UTF-8 text), joined by one space.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  // A space is owed when white space is met and written when the next visible piece arrives, so
  // trailing space disappears; the test for empty output drops leading space. "  a \n b " becomes
  // "a b".
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    // A whole UTF-8 sequence at a time, so multi-byte white space (no-break space…) counts too.
    std::size_t length = 1;
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // The first byte tells the length of the sequence: 0xE2 opens one of three bytes. A stray
    // continuation byte, 0x80 to 0xBF, keeps length 1 and is copied as it is.
    if (lead >= 0xF0) length = 4;
    else if (lead >= 0xE0) length = 3;
    else if (lead >= 0xC0) length = 2;
    // A sequence cut off at the end of the text is shortened to what is left, so the index cannot
    // run past the end.
    length = std::min(length, text.size() - i);
    const std::string_view piece = text.substr(i, length);
    const bool white = length == 1 ? is_white(lead) : app::trim_unicode_whitespace(piece).empty();
    if (white) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(piece);
    }
    i += length;
  }
  return out;
}

// The first `limit` characters (Unicode scalar values) of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes have the form 10xxxxxx, so the mask counts just the byte that starts a
    // character. With limit 1 and the bytes C3 A9 61, C3 is counted, A9 skipped, and 61 meets the
    // limit at index 2, so the cut leaves the two-byte character whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

std::string trimmed(std::string_view text) { return app::trim_unicode_whitespace(text); }

// Every occurrence of a non-empty token replaced by "[redacted]".
std::string redact_token(std::string_view text, std::string_view token) {
  // An empty token would be found at each search without moving the position on, and the loop
  // would not end.
  if (token.empty()) return std::string(text);
  std::string redacted;
  std::size_t from = 0;
  for (std::size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, from)) {
    redacted.append(text, from, at - from);
    redacted += "[redacted]";
    // The search goes on behind the match in the original text, so the inserted marker is not
    // searched: with token "XY", "aXYbXY" becomes "a[redacted]b[redacted]".
    from = at + token.size();
  }
  redacted.append(text.substr(from));
  return redacted;
}

// The access token the handle signs the quote connection in with.
boost::asio::awaitable<std::string> signed_in_token(const openapi::OAuthHandle& handle) {
  // The guard lives until the token has been copied into the result, so the slot cannot change
  // under the lock's other users during the read.
  auto guard = co_await handle.token_lock().async_lock();
  const auto& token = handle.token_slot();
  co_return token ? token->access_token : std::string();
}

// The list follows the symbols one for one, in their order, so a symbol requested twice gets two
// issues.
std::vector<records::QuoteIssue> issues_for_all(const std::vector<std::string>& symbols, const std::string& message) {
  std::vector<records::QuoteIssue> issues;
  issues.reserve(symbols.size());
  for (const auto& symbol : symbols) issues.push_back({symbol, message});
  return issues;
}

// Used when no connector is supplied, so the fetch needs no separate null path. Its text differs
// from the closed-client one, so it does not cause a second attempt.
class UnavailableConnector final : public QuoteConnector {
 public:
  boost::asio::awaitable<std::expected<std::vector<QuoteRecord>, QuoteFailure>> quote_once(
      openapi::OAuthHandle, std::vector<std::string>) override {
    co_return std::unexpected(QuoteFailure{"real-time quotes are not available in this build",
                                           "other error: real-time quotes are not available in this build"});
  }
};

}  // namespace

std::optional<records::LongbridgeQuote> convert_longbridge_quote(const QuoteRecord& record,
                                                                 records::TradingSession session) {
  const std::string_view symbol = record.symbol;
  if (symbol.size() < 3 || !symbol.ends_with(".US")) return std::nullopt;
  // The regular price must be usable whichever session is asked for: a regular "0" beside a
  // pre-market "10.5" gives no quote.
  if (!usable_price(record.regular.last_done)) return std::nullopt;
  const SessionPrice* chosen = nullptr;
  switch (session) {
    case records::TradingSession::PreMarket: chosen = record.pre_market ? &*record.pre_market : nullptr; break;
    case records::TradingSession::AfterHours: chosen = record.post_market ? &*record.post_market : nullptr; break;
    case records::TradingSession::Overnight: chosen = record.overnight ? &*record.overnight : nullptr; break;
    default: chosen = &record.regular; break;
  }
  // An absent session price gives no quote; the regular price does not take its place, so a caller
  // cannot mistake one for the other.
  if (!chosen) return std::nullopt;
  const auto price = usable_price(chosen->last_done);
  if (!price) return std::nullopt;
  // The time belongs to the chosen price, not to the regular one, so price and time stay a pair.
  const auto at = instant_of_seconds(chosen->timestamp);
  if (!at) return std::nullopt;
  records::LongbridgeQuote quote;
  quote.symbol = std::string(symbol.substr(0, symbol.size() - 3));
  quote.price = *price;
  quote.last = *price;
  quote.marketDataType = "realtime";
  quote.asOf = *at;
  return quote;
}

// Starts from the requested symbols, so a ticker missing from the reply and one with an unusable
// price get the same issue. Requesting AAA, BBB and CCC with BBB usable gives issues for AAA and
// CCC, in that order.
std::vector<records::QuoteIssue> select_usable_us_quotes(const std::vector<std::string>& symbols,
                                                         const std::vector<std::string>& usable_tickers) {
  const std::set<std::string, std::less<>> usable(usable_tickers.begin(), usable_tickers.end());
  std::vector<records::QuoteIssue> issues;
  for (const auto& symbol : symbols)
    if (!usable.contains(symbol)) issues.push_back({symbol, "Longbridge returned no usable U.S. quote"});
  return issues;
}

std::string longbridge_quote_error_messages(const QuoteFailure& failure, std::string_view access_token) {
  // Redaction has to come first: collapsing white space or cutting to the limit could alter or
  // split the token, and the search would then miss what is left of it.
  const std::string text = redact_token(failure.simple_text, access_token);
  return "Longbridge real-time quote request failed: " + first_characters(collapse_white_space(text), kMessageLimit);
}

boost::asio::awaitable<std::expected<std::vector<QuoteRecord>, QuoteFailure>> fetch_longbridge_quotes(
    const QuoteAccess& quotes, openapi::OAuthHandle handle, std::vector<std::string> request_symbols) {
  // The frame holds its own reference to the connector, which therefore lives through both
  // attempts and the pause.
  std::shared_ptr<QuoteConnector> connector = quotes.connector;
  if (!connector) connector = std::make_shared<UnavailableConnector>();
  // The first attempt consumes copies, so the originals are still there for the second.
  openapi::OAuthHandle first_handle = handle;
  std::vector<std::string> first_symbols = request_symbols;
  auto first = co_await connector->quote_once(std::move(first_handle), std::move(first_symbols));
  // A success and any failure other than the exact closed-client text are returned at once. The
  // second attempt's result is final, even if the client is closed again.
  if (first || trimmed(first.error().text) != kClientClosed) co_return first;
  // The first connection is closed by now; the second opens after the pause.
  co_await quotes.clock->sleep_for(kQuoteRetryPause);
  auto second = co_await connector->quote_once(std::move(handle), std::move(request_symbols));
  co_return second;
}

boost::asio::awaitable<QuoteReading> read_longbridge_quotes(const HttpAccess& access, const QuoteAccess& quotes,
                                                            std::vector<std::string> symbols,
                                                            app::LongbridgeOAuthConfig config,
                                                            app::LongbridgeSession session,
                                                            records::TradingSession trading_session) {
  QuoteReading reading;
  // With no symbols the reading is empty, and neither a handle nor a connection is made.
  if (symbols.empty()) co_return reading;
  std::vector<std::string> request_symbols;
  request_symbols.reserve(symbols.size());
  for (const auto& symbol : symbols) request_symbols.push_back(symbol + ".US");
  // Copied before the session is moved into the handle's construction, because error messages are
  // redacted with it later.
  const std::string access_token = session.accessToken;
  auto handle = co_await build_quote_oauth_handle(access, config, std::move(session));
  if (!handle) {
    reading.issues = issues_for_all(symbols, "Unable to initialize Longbridge in-memory OAuth: " + handle.error());
    co_return reading;
  }
  // The call may have renewed the session for the quote connection: its new token is kept out of
  // the messages as well as the one the caller held.
  const std::string handle_token = co_await signed_in_token(*handle);
  async::Clock& clock = *quotes.clock;
  // The deadline is set after the handle is built, so time spent preparing the token does not
  // count; both attempts and the pause share the ten seconds.
  const auto deadline = clock.now() + kQuoteDeadline;
  // The handle is moved away here, so its token must have been read before this point.
  auto fetch = fetch_longbridge_quotes(quotes, std::move(*handle), std::move(request_symbols));
  auto limit = clock.sleep_until(deadline);
  // The result has two layers: the outer one is empty when the time limit finished first, and the
  // inner one holds the records or the failure.
  auto fetched = co_await async::race(std::move(fetch), std::move(limit));
  if (!fetched) {
    reading.issues = issues_for_all(symbols, "Longbridge real-time quote reconnect timed out after 10 seconds");
    co_return reading;
  }
  if (!*fetched) {
    QuoteFailure failure = fetched->error();
    // The message function redacts a single token, so a differing handle token is removed
    // beforehand.
    if (handle_token != access_token) failure.simple_text = redact_token(failure.simple_text, handle_token);
    reading.issues = issues_for_all(symbols, longbridge_quote_error_messages(failure, access_token));
    co_return reading;
  }
  for (const auto& record : **fetched)
    if (auto quote = convert_longbridge_quote(record, trading_session)) reading.quotes.push_back(std::move(*quote));
  // Sorting is by byte order of the ticker, and the stable sort keeps records with equal tickers
  // in the reply's order.
  std::stable_sort(reading.quotes.begin(), reading.quotes.end(),
                   [](const auto& a, const auto& b) { return a.symbol < b.symbol; });
  std::vector<std::string> tickers;
  for (const auto& quote : reading.quotes) tickers.push_back(quote.symbol);
  // Built from the converted quotes, not from the raw records, so a record dropped in conversion
  // is reported as an issue.
  reading.issues = select_usable_us_quotes(symbols, tickers);
  co_return reading;
}

}  // namespace kestrova::longbridge
