// The client's own quote values, built from the decoded protocol records: exact decimals for prices and
// turnovers, UTC date-times for Unix-second times, enumerations for small protocol integers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "openapi/date_time.h"
#include "openapi/decimal.h"
#include "openapi/error.h"
#include "openapi/quote_proto.h"

namespace kestrova::openapi {

enum class TradeStatus : std::uint8_t {
  Normal = 0,
  Halted = 1,
  Delisted = 2,
  Fuse = 3,
  PrepareList = 4,
  CodeMoved = 5,
  ToBeOpened = 6,
  SplitStockHalts = 7,
  Expired = 8,
  WarrantPrepareList = 9,
  SuspendTrade = 10,
};
enum class TradeSession : std::uint8_t { Intraday = 0, Pre = 1, Post = 2, Overnight = 3 };
enum class TradeDirection : std::uint8_t { Neutral = 0, Down = 1, Up = 2 };
enum class PushQuoteTag : std::uint8_t { Normal = 0, Eod = 1 };
enum class SecurityBoard : std::uint8_t {
  Unknown = 0, USMain, USPink, USDJI, USNSDQ, USSector, USOption, USOptionS, HKEquity, HKPreIPO, HKWarrant, HKHS,
  HKSector, SHMainConnect, SHMainNonConnect, SHSTAR, CNIX, CNSector, SZMainConnect, SZMainNonConnect, SZGEMConnect,
  SZGEMNonConnect, SGMain, STI, SGSector, SPXIndex, VIXIndex,
};
enum class Market : std::uint8_t { Unknown = 0, US = 1, HK = 2, CN = 3, SG = 4, Crypto = 5 };
// The session scope of a candlestick series: 0 the normal session only, any other value all sessions.
enum class TradeSessions : std::int32_t { Intraday = 0, All = 100 };

// Subscription kinds as a bit set.
struct SubFlags {
  static constexpr std::uint8_t QUOTE = 0x1;
  static constexpr std::uint8_t DEPTH = 0x2;
  static constexpr std::uint8_t BROKER = 0x4;
  static constexpr std::uint8_t TRADE = 0x8;
  std::uint8_t bits = 0;
  friend bool operator==(const SubFlags&, const SubFlags&) = default;
};

// From protocol integers: unknown numbers fall back to the first value.
TradeStatus trade_status_from_code(std::int32_t code);
TradeSession trade_session_from_code(std::int32_t code);
TradeDirection trade_direction_from_code(std::int32_t code);
PushQuoteTag push_quote_tag_from_code(std::int32_t code);

std::string_view debug_name(TradeStatus v);
std::string_view debug_name(TradeSession v);
std::string_view debug_name(TradeDirection v);
std::string_view debug_name(PushQuoteTag v);
std::string_view debug_name(SecurityBoard v);
std::string_view debug_name(Market v);
std::string_view debug_name(TradeSessions v);  // "Intraday" for 0, "All" for any other value
// The board named exactly by its variant name; any other text is Unknown.
SecurityBoard security_board_from_name(std::string_view name);
// "SubFlags(QUOTE | TRADE)", "SubFlags(QUOTE | 0x30)", "SubFlags(0x0)".
std::string format_sub_flags(SubFlags flags);

struct PrePostQuote {
  Decimal last_done;
  DateTime timestamp;
  std::int64_t volume = 0;
  Decimal turnover;
  Decimal high;
  Decimal low;
  Decimal prev_close;
  friend bool operator==(const PrePostQuote&, const PrePostQuote&) = default;
};

struct SecurityQuote {
  std::string symbol;
  Decimal last_done;
  Decimal prev_close;
  Decimal open;
  Decimal high;
  Decimal low;
  DateTime timestamp;
  std::int64_t volume = 0;
  Decimal turnover;
  TradeStatus trade_status = TradeStatus::Normal;
  std::optional<PrePostQuote> pre_market_quote;
  std::optional<PrePostQuote> post_market_quote;
  std::optional<PrePostQuote> over_night_quote;
  friend bool operator==(const SecurityQuote&, const SecurityQuote&) = default;
};

// volume and turnover are the day's totals; current_volume and current_turnover the amounts since the
// previous push.
struct PushQuote {
  Decimal last_done;
  Decimal open;
  Decimal high;
  Decimal low;
  DateTime timestamp;
  std::int64_t volume = 0;
  Decimal turnover;
  TradeStatus trade_status = TradeStatus::Normal;
  TradeSession trade_session = TradeSession::Intraday;
  std::int64_t current_volume = 0;
  Decimal current_turnover;
  friend bool operator==(const PushQuote&, const PushQuote&) = default;
};

struct Trade {
  Decimal price;
  std::int64_t volume = 0;
  DateTime timestamp;
  std::string trade_type;
  TradeDirection direction = TradeDirection::Neutral;
  TradeSession trade_session = TradeSession::Intraday;
  friend bool operator==(const Trade&, const Trade&) = default;
};

struct Depth {
  std::int32_t position = 0;
  std::optional<Decimal> price;
  std::int64_t volume = 0;
  std::int64_t order_num = 0;
  friend bool operator==(const Depth&, const Depth&) = default;
};

struct Brokers {
  std::int32_t position = 0;
  std::vector<std::int32_t> broker_ids;
  friend bool operator==(const Brokers&, const Brokers&) = default;
};

struct Candlestick {
  Decimal close;
  Decimal open;
  Decimal low;
  Decimal high;
  std::int64_t volume = 0;
  Decimal turnover;
  DateTime timestamp;  // start of the candlestick's period
  TradeSession trade_session = TradeSession::Intraday;
  bool open_updated = false;
  friend bool operator==(const Candlestick&, const Candlestick&) = default;
};

struct QuotePackageDetail {
  std::string key;
  std::string name;
  std::string description;
  DateTime start_at;
  DateTime end_at;
  friend bool operator==(const QuotePackageDetail&, const QuotePackageDetail&) = default;
};

struct MarketQuotePackages {
  std::string market;
  std::vector<QuotePackageDetail> packages;
  std::string warning_msg;
  friend bool operator==(const MarketQuotePackages&, const MarketQuotePackages&) = default;
};

template <class T>
using Converted = std::expected<T, OpenApiError>;

// Plain notation first; when that fails and the text holds an "e" or "E", scientific notation.
std::expected<Decimal, std::string> parse_decimal_field(std::string_view text);
// Unix seconds as a UTC date-time; out of range is ParseField(field, "timestamp was not in range").
Converted<DateTime> convert_timestamp(std::int64_t unix_seconds, std::string_view field);

Converted<PrePostQuote> convert_pre_post_quote(quote_proto::PrePostQuote quote);
Converted<SecurityQuote> convert_security_quote(quote_proto::SecurityQuote quote);
Converted<std::pair<PushQuote, PushQuoteTag>> convert_push_quote(quote_proto::PushQuote quote);
Converted<Trade> convert_trade(quote_proto::Trade trade);
Converted<std::vector<Trade>> convert_push_trades(std::vector<quote_proto::Trade> trades);
Converted<Candlestick> convert_candlestick(quote_proto::Candlestick candlestick);
std::vector<Depth> convert_depth_list(std::vector<quote_proto::Depth> levels);
Brokers convert_brokers(quote_proto::Brokers brokers);
Converted<QuotePackageDetail> convert_package_detail(quote_proto::PackageDetail detail);
Converted<std::vector<QuotePackageDetail>> convert_package_list(std::vector<quote_proto::PackageDetail> list);
Converted<std::vector<QuotePackageDetail>> convert_package_details(
    std::map<std::string, quote_proto::PackageDetail> by_package_key);
Converted<std::vector<MarketQuotePackages>> convert_market_package_details(
    std::map<std::string, quote_proto::MarketPackageDetail> by_market_code);

// The set of dates of a trading-day list; the first text that is not an eight-digit date fails with
// ParseField("half_trade_day", description).
Converted<std::set<std::chrono::year_month_day>> parse_trade_day_list(const std::vector<std::string>& days);

// Debug texts: "Depth { position: 1, price: Some(1.5), volume: 10, order_num: 2 }".
std::string debug_text(const Candlestick& v);
std::string debug_text(const Trade& v);
std::string debug_text(const Depth& v);
std::string debug_text(const Brokers& v);
std::string debug_text(const QuotePackageDetail& v);
std::string debug_text(const PushQuote& v);
std::string debug_text(const PrePostQuote& v);
std::string debug_text(const SecurityQuote& v);

}  // namespace kestrova::openapi
