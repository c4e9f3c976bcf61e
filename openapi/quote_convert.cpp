/*
 * Turns decoded wire messages into the public quote types, and renders those public types as
 * one-line texts. Each converter takes its message by value and moves strings out of it; price
 * texts go through a lenient parser that falls back to a default, while a timestamp out of range
 * ends the conversion with an error. List and map converters build on the single-item ones and are
 * all or nothing: the first failing item discards what was gathered. Nothing here keeps mutable
 * state between calls, so the converters can run in any order.
 */
#include "openapi/quote_types.h"

#include <cstdio>

namespace kestrova::openapi {
namespace {

// Text that does not parse, including empty text when the parser rejects it, becomes a default
// Decimal and raises no error. A caller therefore cannot tell a missing price from a real one of
// that value; convert_depth_list, which must keep the difference, calls parse_decimal_field
// itself.
Decimal price_or_zero(std::string_view text) {
  auto d = parse_decimal_field(text);
  return d ? *d : Decimal{};
}

// Indexed by the numeric value of TradeStatus, so the order must follow the enum: 0 is "Normal", 3
// is "Fuse", 10 is "SuspendTrade". A status added to the enum needs an entry here and a higher
// limit in trade_status_from_code.
constexpr std::string_view kTradeStatusNames[] = {"Normal",      "Halted",  "Delisted", "Fuse",
                                                  "PrepareList", "CodeMoved", "ToBeOpened", "SplitStockHalts",
                                                  "Expired",     "WarrantPrepareList", "SuspendTrade"};
// The position is the numeric value of SecurityBoard, and the table is read both ways: debug_name
// goes from index to name, security_board_from_name from name to index. Inserting a name in the
// middle shifts all later boards in both directions.
constexpr std::string_view kBoardNames[] = {
    "Unknown",       "USMain",        "USPink",          "USDJI",          "USNSDQ",          "USSector",
    "USOption",      "USOptionS",     "HKEquity",        "HKPreIPO",       "HKWarrant",       "HKHS",
    "HKSector",      "SHMainConnect", "SHMainNonConnect", "SHSTAR",        "CNIX",            "CNSector",
    "SZMainConnect", "SZMainNonConnect", "SZGEMConnect", "SZGEMNonConnect", "SGMain",         "STI",
    "SGSector",      "SPXIndex",      "VIXIndex"};

}  // namespace

// Codes outside 0 to 10 become Normal, so 11 and -1 both read as a normally trading security. This
// range also keeps the result inside kTradeStatusNames.
TradeStatus trade_status_from_code(std::int32_t code) {
  return code >= 0 && code <= 10 ? static_cast<TradeStatus>(code) : TradeStatus::Normal;
}
// Codes outside 0 to 3 fall back to Intraday. Quotes and trades use this lenient mapping;
// convert_candlestick checks the same range but reports an error instead.
TradeSession trade_session_from_code(std::int32_t code) {
  return code >= 0 && code <= 3 ? static_cast<TradeSession>(code) : TradeSession::Intraday;
}
// Just 1 and 2 carry a direction; 0 and any other code mean Neutral.
TradeDirection trade_direction_from_code(std::int32_t code) {
  return code == 1 ? TradeDirection::Down : code == 2 ? TradeDirection::Up : TradeDirection::Neutral;
}
PushQuoteTag push_quote_tag_from_code(std::int32_t code) {
  return code == 1 ? PushQuoteTag::Eod : PushQuoteTag::Normal;
}

// Indexes the table directly, so the value must lie in 0 to 10. Values made by
// trade_status_from_code do; one cast from a raw integer elsewhere has to be checked first.
std::string_view debug_name(TradeStatus v) { return kTradeStatusNames[static_cast<std::size_t>(v)]; }
std::string_view debug_name(TradeSession v) {
  switch (v) {
    case TradeSession::Intraday: return "Intraday";
    case TradeSession::Pre: return "Pre";
    case TradeSession::Post: return "Post";
    case TradeSession::Overnight: return "Overnight";
  }
  // Reached when the enum holds a value with no case above, which a cast can produce. Leaving out
  // a default label lets compilers warn when a new session has no case.
  return "Intraday";
}
std::string_view debug_name(TradeDirection v) {
  return v == TradeDirection::Down ? "Down" : v == TradeDirection::Up ? "Up" : "Neutral";
}
std::string_view debug_name(PushQuoteTag v) { return v == PushQuoteTag::Eod ? "Eod" : "Normal"; }
std::string_view debug_name(SecurityBoard v) {
  // The bounds check lets a board value beyond the table print as "Unknown" instead of reading
  // past its end.
  const auto i = static_cast<std::size_t>(v);
  return i < std::size(kBoardNames) ? kBoardNames[i] : "Unknown";
}
std::string_view debug_name(Market v) {
  switch (v) {
    case Market::US: return "US";
    case Market::HK: return "HK";
    case Market::CN: return "CN";
    case Market::SG: return "SG";
    case Market::Crypto: return "Crypto";
    default: return "Unknown";
  }
}
std::string_view debug_name(TradeSessions v) { return v == TradeSessions::Intraday ? "Intraday" : "All"; }

// Linear search with an exact, case-sensitive match: "HKEquity" is found at index 8 and returns
// that board, while "hkequity" or an empty name returns Unknown. It reverses debug_name for each
// board in the table.
SecurityBoard security_board_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kBoardNames); ++i)
    if (kBoardNames[i] == name) return static_cast<SecurityBoard>(i);
  return SecurityBoard::Unknown;
}

// Joins the names of the set bits with " | " in table order. QUOTE and TRADE together give
// "SubFlags(QUOTE | TRADE)", and an empty set gives "SubFlags(0x0)".
std::string format_sub_flags(SubFlags flags) {
  static constexpr std::pair<std::uint8_t, std::string_view> kNames[] = {
      {SubFlags::QUOTE, "QUOTE"}, {SubFlags::DEPTH, "DEPTH"}, {SubFlags::BROKER, "BROKER"}, {SubFlags::TRADE, "TRADE"}};
  std::string out = "SubFlags(";
  bool any = false;
  for (const auto& [bit, name] : kNames) {
    if ((flags.bits & bit) == 0) continue;
    if (any) out += " | ";
    out += name;
    any = true;
  }
  // Keeps the bits above the low four, which have no name in the table, so that an unexpected flag
  // still shows up in the text as hexadecimal.
  const unsigned extra = flags.bits & ~0x0Fu;
  // The second condition covers a value where no name was written: the number is then printed even
  // when it is zero, so the parentheses are never empty.
  if (extra != 0 || !any) {
    if (any) out += " | ";
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%x", extra);
    out += buf;
  }
  out += ')';
  return out;
}

// Plain notation is tried first, and the scientific parser runs just when that fails and the text
// holds an "e" or "E", as in "1.5E-7". Other bad text, and empty text, returns the error of the
// plain parse, which describes the failure better than a complaint about an exponent would.
std::expected<Decimal, std::string> parse_decimal_field(std::string_view text) {
  auto plain = Decimal::parse(text);
  if (plain || text.empty()) return plain;
  if (text.find_first_of("eE") != std::string_view::npos) return Decimal::parse_scientific(text);
  return plain;
}

// The caller supplies the field name that goes into the error, so the same range check can report
// "timestamp", "start_at" or "end_at".
Converted<DateTime> convert_timestamp(std::int64_t unix_seconds, std::string_view field) {
  if (auto t = DateTime::from_unix_utc(unix_seconds)) return *t;
  return std::unexpected(OpenApiError::parse_field(std::string(field), "timestamp was not in range"));
}

// The timestamp is the one member that can make this fail; bad price texts turn into default
// values. On failure the partly filled result is dropped.
Converted<PrePostQuote> convert_pre_post_quote(quote_proto::PrePostQuote q) {
  PrePostQuote out;
  out.last_done = price_or_zero(q.last_done);
  auto ts = convert_timestamp(q.timestamp, "timestamp");
  if (!ts) return std::unexpected(std::move(ts.error()));
  out.timestamp = *ts;
  out.turnover = price_or_zero(q.turnover);
  out.high = price_or_zero(q.high);
  out.low = price_or_zero(q.low);
  out.prev_close = price_or_zero(q.prev_close);
  out.volume = q.volume;
  return out;
}

// Fails when its own timestamp or that of any extended-hours part is out of range, so one bad part
// costs the whole quote. An absent part is no failure and leaves the matching optional empty.
Converted<SecurityQuote> convert_security_quote(quote_proto::SecurityQuote q) {
  SecurityQuote out;
  out.symbol = std::move(q.symbol);
  out.last_done = price_or_zero(q.last_done);
  out.prev_close = price_or_zero(q.prev_close);
  out.open = price_or_zero(q.open);
  out.high = price_or_zero(q.high);
  out.low = price_or_zero(q.low);
  auto ts = convert_timestamp(q.timestamp, "timestamp");
  if (!ts) return std::unexpected(std::move(ts.error()));
  out.timestamp = *ts;
  out.volume = q.volume;
  out.turnover = price_or_zero(q.turnover);
  out.trade_status = trade_status_from_code(q.trade_status);
  // The result is the error, not the success: nullopt means the part was absent or was converted
  // into dest. The callers below therefore treat a filled optional as the reason to stop.
  auto part = [](std::optional<quote_proto::PrePostQuote>& in,
                 std::optional<PrePostQuote>& dest) -> std::optional<OpenApiError> {
    if (!in) return std::nullopt;
    auto c = convert_pre_post_quote(std::move(*in));
    if (!c) return std::move(c.error());
    dest = std::move(*c);
    return std::nullopt;
  };
  if (auto e = part(q.pre_market_quote, out.pre_market_quote)) return std::unexpected(std::move(*e));
  if (auto e = part(q.post_market_quote, out.post_market_quote)) return std::unexpected(std::move(*e));
  if (auto e = part(q.over_night_quote, out.over_night_quote)) return std::unexpected(std::move(*e));
  return out;
}

// The tag is returned beside the quote because PushQuote has no member for it. Unknown status,
// session and tag codes are mapped to their defaults, so a new code from the server does not cost
// the push.
Converted<std::pair<PushQuote, PushQuoteTag>> convert_push_quote(quote_proto::PushQuote q) {
  PushQuote out;
  out.last_done = price_or_zero(q.last_done);
  out.open = price_or_zero(q.open);
  out.high = price_or_zero(q.high);
  out.low = price_or_zero(q.low);
  auto ts = convert_timestamp(q.timestamp, "timestamp");
  if (!ts) return std::unexpected(std::move(ts.error()));
  out.timestamp = *ts;
  out.volume = q.volume;
  out.turnover = price_or_zero(q.turnover);
  out.trade_status = trade_status_from_code(q.trade_status);
  out.trade_session = trade_session_from_code(q.trade_session);
  out.current_volume = q.current_volume;
  out.current_turnover = price_or_zero(q.current_turnover);
  return std::pair{std::move(out), push_quote_tag_from_code(q.tag)};
}

Converted<Trade> convert_trade(quote_proto::Trade t) {
  Trade out;
  out.price = price_or_zero(t.price);
  auto ts = convert_timestamp(t.timestamp, "timestamp");
  if (!ts) return std::unexpected(std::move(ts.error()));
  out.timestamp = *ts;
  out.volume = t.volume;
  out.trade_type = std::move(t.trade_type);
  out.direction = trade_direction_from_code(t.direction);
  out.trade_session = trade_session_from_code(t.trade_session);
  return out;
}

// Keeps the incoming order. If the third of five trades has a bad timestamp, the result is that
// error and the two trades already converted are lost. An empty list gives an empty vector.
Converted<std::vector<Trade>> convert_push_trades(std::vector<quote_proto::Trade> trades) {
  std::vector<Trade> out;
  out.reserve(trades.size());
  for (auto& t : trades) {
    auto c = convert_trade(std::move(t));
    if (!c) return std::unexpected(std::move(c.error()));
    out.push_back(std::move(*c));
  }
  return out;
}

Converted<Candlestick> convert_candlestick(quote_proto::Candlestick c) {
  Candlestick out;
  out.close = price_or_zero(c.close);
  out.open = price_or_zero(c.open);
  out.low = price_or_zero(c.low);
  out.high = price_or_zero(c.high);
  out.turnover = price_or_zero(c.turnover);
  out.volume = c.volume;
  auto ts = convert_timestamp(c.timestamp, "timestamp");
  if (!ts) return std::unexpected(std::move(ts.error()));
  out.timestamp = *ts;
  // Compared as an integer because a decoded enum can hold a number that has no enumerator. A
  // session of 4 fails with "unknown enumeration value 4", where a trade or push quote would fall
  // back to Intraday.
  const auto session = static_cast<std::int32_t>(c.trade_session);
  if (session < 0 || session > 3)
    return std::unexpected(
        OpenApiError::parse_field("trade_session", "unknown enumeration value " + std::to_string(session)));
  out.trade_session = static_cast<TradeSession>(session);
  // Set on each candlestick built here, whatever the message holds; it does not come from the
  // wire.
  out.open_updated = true;
  return out;
}

// Cannot fail: there is no timestamp to check, and a bad price affects just its own level, which
// stays in the list with its volume and order count.
std::vector<Depth> convert_depth_list(std::vector<quote_proto::Depth> levels) {
  std::vector<Depth> out;
  out.reserve(levels.size());
  for (auto& l : levels) {
    Depth d;
    d.position = l.position;
    d.volume = l.volume;
    d.order_num = l.order_num;
    // An unparsable price is left unset instead of becoming zero, and debug_text then writes
    // "None" for it.
    if (auto p = parse_decimal_field(l.price)) d.price = *p;
    out.push_back(std::move(d));
  }
  return out;
}

Brokers convert_brokers(quote_proto::Brokers b) { return Brokers{b.position, std::move(b.broker_ids)}; }

// The errors use the public names "start_at" and "end_at", not the wire names. The start is
// checked first, so when both are out of range the error names start_at.
Converted<QuotePackageDetail> convert_package_detail(quote_proto::PackageDetail d) {
  QuotePackageDetail out;
  out.key = std::move(d.key);
  out.name = std::move(d.name);
  out.description = std::move(d.description);
  auto start = convert_timestamp(d.start, "start_at");
  if (!start) return std::unexpected(std::move(start.error()));
  out.start_at = *start;
  auto end = convert_timestamp(d.end, "end_at");
  if (!end) return std::unexpected(std::move(end.error()));
  out.end_at = *end;
  return out;
}

Converted<std::vector<QuotePackageDetail>> convert_package_list(std::vector<quote_proto::PackageDetail> list) {
  std::vector<QuotePackageDetail> out;
  out.reserve(list.size());
  for (auto& d : list) {
    auto c = convert_package_detail(std::move(d));
    if (!c) return std::unexpected(std::move(c.error()));
    out.push_back(std::move(*c));
  }
  return out;
}

// The map key is used for order alone: results come out in ascending key order, and each detail
// keeps the key stored in its own message.
Converted<std::vector<QuotePackageDetail>> convert_package_details(
    std::map<std::string, quote_proto::PackageDetail> by_package_key) {
  std::vector<QuotePackageDetail> out;
  out.reserve(by_package_key.size());
  for (auto& [key, d] : by_package_key) {
    auto c = convert_package_detail(std::move(d));
    if (!c) return std::unexpected(std::move(c.error()));
    out.push_back(std::move(*c));
  }
  return out;
}

Converted<std::vector<MarketQuotePackages>> convert_market_package_details(
    std::map<std::string, quote_proto::MarketPackageDetail> by_market_code) {
  std::vector<MarketQuotePackages> out;
  out.reserve(by_market_code.size());
  // Map keys are const, so the market code is copied while the packages and the warning text are
  // moved out of the map that this function owns.
  for (auto& [market, detail] : by_market_code) {
    auto packages = convert_package_list(std::move(detail.packages));
    if (!packages) return std::unexpected(std::move(packages.error()));
    out.push_back(MarketQuotePackages{market, std::move(*packages), std::move(detail.warning_msg)});
  }
  return out;
}

// The set sorts the days by date and drops duplicates, so the result can be smaller than the
// input. The first text that does not parse ends the whole conversion.
Converted<std::set<std::chrono::year_month_day>> parse_trade_day_list(const std::vector<std::string>& days) {
  std::set<std::chrono::year_month_day> out;
  for (const auto& text : days) {
    auto d = parse_trade_date(text);
    if (!d) return std::unexpected(OpenApiError::parse_field("half_trade_day", d.error()));
    out.insert(*d);
  }
  return out;
}

// ---- debug texts ----
namespace {

// Builds "Name { a: 1, b: 2 }" step by step. Each call of f writes the separator and the field
// name, then returns the buffer so that the caller appends the value before asking for the next
// field. With no fields the text is just the name, without braces.
struct Dbg {
  std::string out;
  bool first = true;
  explicit Dbg(std::string_view name) : out(name) {}
  std::string& f(std::string_view name) {
    out += first ? " { " : ", ";
    first = false;
    out += name;
    out += ": ";
    return out;
  }
  // Must be the last call, since it moves the buffer out. The explicit move matters: returning a
  // member by name would copy it.
  std::string done() {
    if (!first) out += " }";
    return std::move(out);
  }
};

}  // namespace

std::string debug_text(const Candlestick& v) {
  Dbg d("Candlestick");
  d.f("close") += v.close.to_string();
  d.f("open") += v.open.to_string();
  d.f("low") += v.low.to_string();
  d.f("high") += v.high.to_string();
  d.f("volume") += std::to_string(v.volume);
  d.f("turnover") += v.turnover.to_string();
  d.f("timestamp") += v.timestamp.to_string();
  d.f("trade_session") += debug_name(v.trade_session);
  d.f("open_updated") += v.open_updated ? "true" : "false";
  return d.done();
}

std::string debug_text(const Trade& v) {
  Dbg d("Trade");
  d.f("price") += v.price.to_string();
  d.f("volume") += std::to_string(v.volume);
  d.f("timestamp") += v.timestamp.to_string();
  d.f("trade_type") += debug_quote(v.trade_type);
  d.f("direction") += debug_name(v.direction);
  d.f("trade_session") += debug_name(v.trade_session);
  return d.done();
}

std::string debug_text(const Depth& v) {
  Dbg d("Depth");
  d.f("position") += std::to_string(v.position);
  // The None branch is spelled as a std::string so that both arms of the conditional have the same
  // type.
  d.f("price") += v.price ? "Some(" + v.price->to_string() + ")" : std::string("None");
  d.f("volume") += std::to_string(v.volume);
  d.f("order_num") += std::to_string(v.order_num);
  return d.done();
}

std::string debug_text(const Brokers& v) {
  Dbg d("Brokers");
  d.f("position") += std::to_string(v.position);
  // The reference stays valid while the list is written because the buffer lives in d. An empty
  // list gives "[]", and ids 5 and 7 give "[5, 7]".
  auto& out = d.f("broker_ids");
  out += '[';
  for (std::size_t i = 0; i < v.broker_ids.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(v.broker_ids[i]);
  }
  out += ']';
  return d.done();
}

std::string debug_text(const QuotePackageDetail& v) {
  Dbg d("QuotePackageDetail");
  d.f("key") += debug_quote(v.key);
  d.f("name") += debug_quote(v.name);
  d.f("description") += debug_quote(v.description);
  d.f("start_at") += v.start_at.to_string();
  d.f("end_at") += v.end_at.to_string();
  return d.done();
}

std::string debug_text(const PushQuote& v) {
  Dbg d("PushQuote");
  d.f("last_done") += v.last_done.to_string();
  d.f("open") += v.open.to_string();
  d.f("high") += v.high.to_string();
  d.f("low") += v.low.to_string();
  d.f("timestamp") += v.timestamp.to_string();
  d.f("volume") += std::to_string(v.volume);
  d.f("turnover") += v.turnover.to_string();
  d.f("trade_status") += debug_name(v.trade_status);
  d.f("trade_session") += debug_name(v.trade_session);
  d.f("current_volume") += std::to_string(v.current_volume);
  d.f("current_turnover") += v.current_turnover.to_string();
  return d.done();
}

std::string debug_text(const PrePostQuote& v) {
  Dbg d("PrePostQuote");
  d.f("last_done") += v.last_done.to_string();
  d.f("timestamp") += v.timestamp.to_string();
  d.f("volume") += std::to_string(v.volume);
  d.f("turnover") += v.turnover.to_string();
  d.f("high") += v.high.to_string();
  d.f("low") += v.low.to_string();
  d.f("prev_close") += v.prev_close.to_string();
  return d.done();
}

std::string debug_text(const SecurityQuote& v) {
  // Wraps an extended-hours quote in "Some(...)" with its complete nested text, or writes "None"
  // when the part is absent.
  auto session = [](const std::optional<PrePostQuote>& q) { return q ? "Some(" + debug_text(*q) + ")" : std::string("None"); };
  Dbg d("SecurityQuote");
  d.f("symbol") += "\"" + v.symbol + "\"";
  d.f("last_done") += v.last_done.to_string();
  d.f("prev_close") += v.prev_close.to_string();
  d.f("open") += v.open.to_string();
  d.f("high") += v.high.to_string();
  d.f("low") += v.low.to_string();
  d.f("timestamp") += v.timestamp.to_string();
  d.f("volume") += std::to_string(v.volume);
  d.f("turnover") += v.turnover.to_string();
  d.f("trade_status") += debug_name(v.trade_status);
  d.f("pre_market_quote") += session(v.pre_market_quote);
  d.f("post_market_quote") += session(v.post_market_quote);
  d.f("over_night_quote") += session(v.over_night_quote);
  return d.done();
}

}  // namespace kestrova::openapi
