#include "openapi/quote_proto.h"

#include <type_traits>

#include "openapi/proto_wire.h"

namespace kestrova::openapi::quote_proto {

using wire::Reader;
using wire::WireType;

// ---------------------------------------------------------------- enumeration names

std::optional<std::string_view> enum_name(Command v) {
  switch (v) {
    case Command::UnknownCommand: return "UnknownCommand";
    case Command::HeartBeat: return "HeartBeat";
    case Command::Auth: return "Auth";
    case Command::Reconnect: return "Reconnect";
    case Command::QueryUserQuoteProfile: return "QueryUserQuoteProfile";
    case Command::Subscription: return "Subscription";
    case Command::Subscribe: return "Subscribe";
    case Command::Unsubscribe: return "Unsubscribe";
    case Command::QueryMarketTradePeriod: return "QueryMarketTradePeriod";
    case Command::QueryMarketTradeDay: return "QueryMarketTradeDay";
    case Command::QuerySecurityStaticInfo: return "QuerySecurityStaticInfo";
    case Command::QuerySecurityQuote: return "QuerySecurityQuote";
    case Command::QueryOptionQuote: return "QueryOptionQuote";
    case Command::QueryWarrantQuote: return "QueryWarrantQuote";
    case Command::QueryDepth: return "QueryDepth";
    case Command::QueryBrokers: return "QueryBrokers";
    case Command::QueryParticipantBrokerIds: return "QueryParticipantBrokerIds";
    case Command::QueryTrade: return "QueryTrade";
    case Command::QueryIntraday: return "QueryIntraday";
    case Command::QueryCandlestick: return "QueryCandlestick";
    case Command::QueryOptionChainDate: return "QueryOptionChainDate";
    case Command::QueryOptionChainDateStrikeInfo: return "QueryOptionChainDateStrikeInfo";
    case Command::QueryWarrantIssuerInfo: return "QueryWarrantIssuerInfo";
    case Command::QueryWarrantFilterList: return "QueryWarrantFilterList";
    case Command::QueryCapitalFlowIntraday: return "QueryCapitalFlowIntraday";
    case Command::QueryCapitalFlowDistribution: return "QueryCapitalFlowDistribution";
    case Command::QuerySecurityCalcIndex: return "QuerySecurityCalcIndex";
    case Command::QueryHistoryCandlestick: return "QueryHistoryCandlestick";
    case Command::PushQuoteData: return "PushQuoteData";
    case Command::PushDepthData: return "PushDepthData";
    case Command::PushBrokersData: return "PushBrokersData";
    case Command::PushTradeData: return "PushTradeData";
  }
  return std::nullopt;
}

std::optional<std::string_view> enum_name(SubType v) {
  switch (v) {
    case SubType::UnknownType: return "UnknownType";
    case SubType::Quote: return "Quote";
    case SubType::Depth: return "Depth";
    case SubType::Brokers: return "Brokers";
    case SubType::Trade: return "Trade";
  }
  return std::nullopt;
}

std::optional<std::string_view> enum_name(TradeSession v) {
  switch (v) {
    case TradeSession::NormalTrade: return "NormalTrade";
    case TradeSession::PreTrade: return "PreTrade";
    case TradeSession::PostTrade: return "PostTrade";
    case TradeSession::OvernightTrade: return "OvernightTrade";
  }
  return std::nullopt;
}

std::optional<std::string_view> enum_name(AdjustType v) {
  switch (v) {
    case AdjustType::NoAdjust: return "NoAdjust";
    case AdjustType::ForwardAdjust: return "ForwardAdjust";
  }
  return std::nullopt;
}

std::optional<std::string_view> enum_name(Period v) {
  switch (v) {
    case Period::UnknownPeriod: return "UnknownPeriod";
    case Period::OneMinute: return "OneMinute";
    case Period::TwoMinute: return "TwoMinute";
    case Period::ThreeMinute: return "ThreeMinute";
    case Period::FiveMinute: return "FiveMinute";
    case Period::TenMinute: return "TenMinute";
    case Period::FifteenMinute: return "FifteenMinute";
    case Period::TwentyMinute: return "TwentyMinute";
    case Period::ThirtyMinute: return "ThirtyMinute";
    case Period::FortyFiveMinute: return "FortyFiveMinute";
    case Period::SixtyMinute: return "SixtyMinute";
    case Period::TwoHour: return "TwoHour";
    case Period::ThreeHour: return "ThreeHour";
    case Period::FourHour: return "FourHour";
    case Period::Day: return "Day";
    case Period::Week: return "Week";
    case Period::Month: return "Month";
    case Period::Quarter: return "Quarter";
    case Period::Year: return "Year";
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- field tables (decoding)

#define KV_FIELD(MSG, NAME, CALL) \
  return r.field((CALL), MSG, NAME)

static bool merge_field(Reader& r, AuthResponse& m, std::uint32_t tag, WireType wt) {
  switch (tag) {
    case 1: KV_FIELD("AuthResponse", "session_id", wire::read_string(r, wt, m.session_id));
    case 2: KV_FIELD("AuthResponse", "expires", wire::read_i64(r, wt, m.expires));
    case 3: KV_FIELD("AuthResponse", "limit", wire::read_u32(r, wt, m.limit));
    case 4: KV_FIELD("AuthResponse", "online", wire::read_u32(r, wt, m.online));
    default: return r.skip(tag, wt);
  }
}

static bool merge_field(Reader& r, ReconnectResponse& m, std::uint32_t tag, WireType wt) {
  switch (tag) {
    case 1: KV_FIELD("ReconnectResponse", "session_id", wire::read_string(r, wt, m.session_id));
    case 2: KV_FIELD("ReconnectResponse", "expires", wire::read_i64(r, wt, m.expires));
    case 3: KV_FIELD("ReconnectResponse", "limit", wire::read_u32(r, wt, m.limit));
    case 4: KV_FIELD("ReconnectResponse", "online", wire::read_u32(r, wt, m.online));
    default: return r.skip(tag, wt);
  }
}

static bool merge_field(Reader& r, Error& m, std::uint32_t tag, WireType wt) {
  switch (tag) {
    case 1: KV_FIELD("Error", "code", wire::read_u64(r, wt, m.code));
    case 2: KV_FIELD("Error", "msg", wire::read_string(r, wt, m.msg));
    default: return r.skip(tag, wt);
  }
}

static bool merge_field(Reader& r, RateLimit& m, std::uint32_t tag, WireType wt) {
  switch (tag) {
    case 1: KV_FIELD("RateLimit", "command", wire::read_enum(r, wt, m.command));
    case 2: KV_FIELD("RateLimit", "limit", wire::read_i32(r, wt, m.limit));
    case 3: KV_FIELD("RateLimit", "burst", wire::read_i32(r, wt, m.burst));
    default: return r.skip(tag, wt);
  }
}

static bool merge_field(Reader& r, PackageDetail& m, std::uint32_t tag, WireType wt) {
  switch (tag) {
    case 1: KV_FIELD("PackageDetail", "key", wire::read_string(r, wt, m.key));
    case 2: KV_FIELD("PackageDetail", "name", wire::read_string(r, wt, m.name));
    case 4: KV_FIELD("PackageDetail", "description", wire::read_string(r, wt, m.description));
    case 5: KV_FIELD("PackageDetail", "start", wire::read_i64(r, wt, m.start));
    case 6: KV_FIELD("PackageDetail", "end", wire::read_i64(r, wt, m.end));
    default: return r.skip(tag, wt);
  }
}

static bool merge_field(Reader& r, MarketPackageDetail& m, std::uint32_t tag, WireType wt) {
  switch (tag) {
    case 1: KV_FIELD("MarketPackageDetail", "packages", wire::read_repeated_message(r, wt, m.packages));
    case 4: KV_FIELD("MarketPackageDetail", "warning_msg", wire::read_string(r, wt, m.warning_msg));
    default: return r.skip(tag, wt);
  }
}

static bool merge_field(Reader& r, UserQuoteLevelDetail& m, std::uint32_t tag, WireType wt) {
  switch (tag) {
    case 1: KV_FIELD("UserQuoteLevelDetail", "by_package_key", wire::read_map_message(r, wt, m.by_package_key));
    case 2: KV_FIELD("UserQuoteLevelDetail", "by_market_code", wire::read_map_message(r, wt, m.by_market_code));
    default: return r.skip(tag, wt);
  }
}

static bool merge_field(Reader& r, UserQuoteProfileResponse& m, std::uint32_t tag, WireType wt) {
  constexpr const char* N = "UserQuoteProfileResponse";
  switch (tag) {
    case 1: KV_FIELD(N, "member_id", wire::read_i64(r, wt, m.member_id));
    case 2: KV_FIELD(N, "quote_level", wire::read_string(r, wt, m.quote_level));
    case 3: KV_FIELD(N, "subscribe_limit", wire::read_i32(r, wt, m.subscribe_limit));
    case 4: KV_FIELD(N, "history_candlestick_limit", wire::read_i32(r, wt, m.history_candlestick_limit));
    case 5: KV_FIELD(N, "rate_limit", wire::read_repeated_message(r, wt, m.rate_limit));
    case 6: KV_FIELD(N, "quote_level_detail", wire::read_optional_message(r, wt, m.quote_level_detail));
    default: return r.skip(tag, wt);
  }
}

static bool merge_field(Reader& r, EmptyMessage&, std::uint32_t tag, WireType wt) { return r.skip(tag, wt); }

static bool merge_field(Reader& r, StaticInfo& m, std::uint32_t tag, WireType wt) {
  constexpr const char* N = "StaticInfo";
  switch (tag) {
    case 1: KV_FIELD(N, "symbol", wire::read_string(r, wt, m.symbol));
    case 2: KV_FIELD(N, "name_cn", wire::read_string(r, wt, m.name_cn));
    case 3: KV_FIELD(N, "name_en", wire::read_string(r, wt, m.name_en));
    case 4: KV_FIELD(N, "name_hk", wire::read_string(r, wt, m.name_hk));
    case 5: KV_FIELD(N, "listing_date", wire::read_string(r, wt, m.listing_date));
    case 6: KV_FIELD(N, "exchange", wire::read_string(r, wt, m.exchange));
    case 7: KV_FIELD(N, "currency", wire::read_string(r, wt, m.currency));
    case 8: KV_FIELD(N, "lot_size", wire::read_i32(r, wt, m.lot_size));
    case 9: KV_FIELD(N, "total_shares", wire::read_i64(r, wt, m.total_shares));
    case 10: KV_FIELD(N, "circulating_shares", wire::read_i64(r, wt, m.circulating_shares));
    case 11: KV_FIELD(N, "hk_shares", wire::read_i64(r, wt, m.hk_shares));
    case 12: KV_FIELD(N, "eps", wire::read_string(r, wt, m.eps));
    case 13: KV_FIELD(N, "eps_ttm", wire::read_string(r, wt, m.eps_ttm));
    case 14: KV_FIELD(N, "bps", wire::read_string(r, wt, m.bps));
    case 15: KV_FIELD(N, "dividend_yield", wire::read_string(r, wt, m.dividend_yield));
    case 16: KV_FIELD(N, "stock_derivatives", wire::read_repeated_i32(r, wt, m.stock_derivatives));
    case 17: KV_FIELD(N, "board", wire::read_string(r, wt, m.board));
    default: return r.skip(tag, wt);
  }
}

static bool merge_field(Reader& r, SecurityStaticInfoResponse& m, std::uint32_t tag, WireType wt) {
  switch (tag) {
    case 1:
      KV_FIELD("SecurityStaticInfoResponse", "secu_static_info",
               wire::read_repeated_message(r, wt, m.secu_static_info));
    default: return r.skip(tag, wt);
  }
}

static bool merge_field(Reader& r, PrePostQuote& m, std::uint32_t tag, WireType wt) {
  constexpr const char* N = "PrePostQuote";
  switch (tag) {
    case 1: KV_FIELD(N, "last_done", wire::read_string(r, wt, m.last_done));
    case 2: KV_FIELD(N, "timestamp", wire::read_i64(r, wt, m.timestamp));
    case 3: KV_FIELD(N, "volume", wire::read_i64(r, wt, m.volume));
    case 4: KV_FIELD(N, "turnover", wire::read_string(r, wt, m.turnover));
    case 5: KV_FIELD(N, "high", wire::read_string(r, wt, m.high));
    case 6: KV_FIELD(N, "low", wire::read_string(r, wt, m.low));
    case 7: KV_FIELD(N, "prev_close", wire::read_string(r, wt, m.prev_close));
    default: return r.skip(tag, wt);
  }
}

static bool merge_field(Reader& r, SecurityQuote& m, std::uint32_t tag, WireType wt) {
  constexpr const char* N = "SecurityQuote";
  switch (tag) {
    case 1: KV_FIELD(N, "symbol", wire::read_string(r, wt, m.symbol));
    case 2: KV_FIELD(N, "last_done", wire::read_string(r, wt, m.last_done));
    case 3: KV_FIELD(N, "prev_close", wire::read_string(r, wt, m.prev_close));
    case 4: KV_FIELD(N, "open", wire::read_string(r, wt, m.open));
    case 5: KV_FIELD(N, "high", wire::read_string(r, wt, m.high));
    case 6: KV_FIELD(N, "low", wire::read_string(r, wt, m.low));
    case 7: KV_FIELD(N, "timestamp", wire::read_i64(r, wt, m.timestamp));
    case 8: KV_FIELD(N, "volume", wire::read_i64(r, wt, m.volume));
    case 9: KV_FIELD(N, "turnover", wire::read_string(r, wt, m.turnover));
    case 10: KV_FIELD(N, "trade_status", wire::read_i32(r, wt, m.trade_status));
    case 11: KV_FIELD(N, "pre_market_quote", wire::read_optional_message(r, wt, m.pre_market_quote));
    case 12: KV_FIELD(N, "post_market_quote", wire::read_optional_message(r, wt, m.post_market_quote));
    case 13: KV_FIELD(N, "over_night_quote", wire::read_optional_message(r, wt, m.over_night_quote));
    default: return r.skip(tag, wt);
  }
}

static bool merge_field(Reader& r, SecurityQuoteResponse& m, std::uint32_t tag, WireType wt) {
  switch (tag) {
    case 1: KV_FIELD("SecurityQuoteResponse", "secu_quote", wire::read_repeated_message(r, wt, m.secu_quote));
    default: return r.skip(tag, wt);
  }
}

static bool merge_field(Reader& r, MarketTradeDayResponse& m, std::uint32_t tag, WireType wt) {
  switch (tag) {
    case 1: KV_FIELD("MarketTradeDayResponse", "trade_day", wire::read_repeated_string(r, wt, m.trade_day));
    case 2:
      KV_FIELD("MarketTradeDayResponse", "half_trade_day", wire::read_repeated_string(r, wt, m.half_trade_day));
    default: return r.skip(tag, wt);
  }
}

static bool merge_field(Reader& r, Candlestick& m, std::uint32_t tag, WireType wt) {
  constexpr const char* N = "Candlestick";
  switch (tag) {
    case 1: KV_FIELD(N, "close", wire::read_string(r, wt, m.close));
    case 2: KV_FIELD(N, "open", wire::read_string(r, wt, m.open));
    case 3: KV_FIELD(N, "low", wire::read_string(r, wt, m.low));
    case 4: KV_FIELD(N, "high", wire::read_string(r, wt, m.high));
    case 5: KV_FIELD(N, "volume", wire::read_i64(r, wt, m.volume));
    case 6: KV_FIELD(N, "turnover", wire::read_string(r, wt, m.turnover));
    case 7: KV_FIELD(N, "timestamp", wire::read_i64(r, wt, m.timestamp));
    case 8: KV_FIELD(N, "trade_session", wire::read_enum(r, wt, m.trade_session));
    default: return r.skip(tag, wt);
  }
}

static bool merge_field(Reader& r, SecurityCandlestickResponse& m, std::uint32_t tag, WireType wt) {
  switch (tag) {
    case 1: KV_FIELD("SecurityCandlestickResponse", "symbol", wire::read_string(r, wt, m.symbol));
    case 2:
      KV_FIELD("SecurityCandlestickResponse", "candlesticks", wire::read_repeated_message(r, wt, m.candlesticks));
    default: return r.skip(tag, wt);
  }
}

static bool merge_field(Reader& r, PushQuote& m, std::uint32_t tag, WireType wt) {
  constexpr const char* N = "PushQuote";
  switch (tag) {
    case 1: KV_FIELD(N, "symbol", wire::read_string(r, wt, m.symbol));
    case 2: KV_FIELD(N, "sequence", wire::read_i64(r, wt, m.sequence));
    case 3: KV_FIELD(N, "last_done", wire::read_string(r, wt, m.last_done));
    case 4: KV_FIELD(N, "open", wire::read_string(r, wt, m.open));
    case 5: KV_FIELD(N, "high", wire::read_string(r, wt, m.high));
    case 6: KV_FIELD(N, "low", wire::read_string(r, wt, m.low));
    case 7: KV_FIELD(N, "timestamp", wire::read_i64(r, wt, m.timestamp));
    case 8: KV_FIELD(N, "volume", wire::read_i64(r, wt, m.volume));
    case 9: KV_FIELD(N, "turnover", wire::read_string(r, wt, m.turnover));
    case 10: KV_FIELD(N, "trade_status", wire::read_i32(r, wt, m.trade_status));
    case 11: KV_FIELD(N, "trade_session", wire::read_i32(r, wt, m.trade_session));
    case 12: KV_FIELD(N, "current_volume", wire::read_i64(r, wt, m.current_volume));
    case 13: KV_FIELD(N, "current_turnover", wire::read_string(r, wt, m.current_turnover));
    case 14: KV_FIELD(N, "tag", wire::read_i32(r, wt, m.tag));
    default: return r.skip(tag, wt);
  }
}

static bool merge_field(Reader& r, Depth& m, std::uint32_t tag, WireType wt) {
  switch (tag) {
    case 1: KV_FIELD("Depth", "position", wire::read_i32(r, wt, m.position));
    case 2: KV_FIELD("Depth", "price", wire::read_string(r, wt, m.price));
    case 3: KV_FIELD("Depth", "volume", wire::read_i64(r, wt, m.volume));
    case 4: KV_FIELD("Depth", "order_num", wire::read_i64(r, wt, m.order_num));
    default: return r.skip(tag, wt);
  }
}

static bool merge_field(Reader& r, PushDepth& m, std::uint32_t tag, WireType wt) {
  switch (tag) {
    case 1: KV_FIELD("PushDepth", "symbol", wire::read_string(r, wt, m.symbol));
    case 2: KV_FIELD("PushDepth", "sequence", wire::read_i64(r, wt, m.sequence));
    case 3: KV_FIELD("PushDepth", "ask", wire::read_repeated_message(r, wt, m.ask));
    case 4: KV_FIELD("PushDepth", "bid", wire::read_repeated_message(r, wt, m.bid));
    default: return r.skip(tag, wt);
  }
}

static bool merge_field(Reader& r, Brokers& m, std::uint32_t tag, WireType wt) {
  switch (tag) {
    case 1: KV_FIELD("Brokers", "position", wire::read_i32(r, wt, m.position));
    case 2: KV_FIELD("Brokers", "broker_ids", wire::read_repeated_i32(r, wt, m.broker_ids));
    default: return r.skip(tag, wt);
  }
}

static bool merge_field(Reader& r, PushBrokers& m, std::uint32_t tag, WireType wt) {
  switch (tag) {
    case 1: KV_FIELD("PushBrokers", "symbol", wire::read_string(r, wt, m.symbol));
    case 2: KV_FIELD("PushBrokers", "sequence", wire::read_i64(r, wt, m.sequence));
    case 3: KV_FIELD("PushBrokers", "ask_brokers", wire::read_repeated_message(r, wt, m.ask_brokers));
    case 4: KV_FIELD("PushBrokers", "bid_brokers", wire::read_repeated_message(r, wt, m.bid_brokers));
    default: return r.skip(tag, wt);
  }
}

static bool merge_field(Reader& r, Trade& m, std::uint32_t tag, WireType wt) {
  switch (tag) {
    case 1: KV_FIELD("Trade", "price", wire::read_string(r, wt, m.price));
    case 2: KV_FIELD("Trade", "volume", wire::read_i64(r, wt, m.volume));
    case 3: KV_FIELD("Trade", "timestamp", wire::read_i64(r, wt, m.timestamp));
    case 4: KV_FIELD("Trade", "trade_type", wire::read_string(r, wt, m.trade_type));
    case 5: KV_FIELD("Trade", "direction", wire::read_i32(r, wt, m.direction));
    case 6: KV_FIELD("Trade", "trade_session", wire::read_i32(r, wt, m.trade_session));
    default: return r.skip(tag, wt);
  }
}

static bool merge_field(Reader& r, PushTrade& m, std::uint32_t tag, WireType wt) {
  switch (tag) {
    case 1: KV_FIELD("PushTrade", "symbol", wire::read_string(r, wt, m.symbol));
    case 2: KV_FIELD("PushTrade", "sequence", wire::read_i64(r, wt, m.sequence));
    case 3: KV_FIELD("PushTrade", "trade", wire::read_repeated_message(r, wt, m.trade));
    default: return r.skip(tag, wt);
  }
}

#undef KV_FIELD

Decoded<AuthResponse> decode_auth_response(Body body) { return wire::decode_top<AuthResponse>(body); }
Decoded<ReconnectResponse> decode_reconnect_response(Body body) { return wire::decode_top<ReconnectResponse>(body); }
Decoded<Error> decode_ws_error(Body body) { return wire::decode_top<Error>(body); }
Decoded<UserQuoteProfileResponse> decode_user_quote_profile_response(Body body) {
  return wire::decode_top<UserQuoteProfileResponse>(body);
}
Decoded<EmptyMessage> decode_empty_message(Body body) { return wire::decode_top<EmptyMessage>(body); }
Decoded<SecurityStaticInfoResponse> decode_security_static_info_response(Body body) {
  return wire::decode_top<SecurityStaticInfoResponse>(body);
}
Decoded<SecurityQuoteResponse> decode_security_quote_response(Body body) {
  return wire::decode_top<SecurityQuoteResponse>(body);
}
Decoded<MarketTradeDayResponse> decode_market_trade_day_response(Body body) {
  return wire::decode_top<MarketTradeDayResponse>(body);
}
Decoded<SecurityCandlestickResponse> decode_security_candlestick_response(Body body) {
  return wire::decode_top<SecurityCandlestickResponse>(body);
}
Decoded<PushQuote> decode_push_quote(Body body) { return wire::decode_top<PushQuote>(body); }
Decoded<PushDepth> decode_push_depth(Body body) { return wire::decode_top<PushDepth>(body); }
Decoded<PushBrokers> decode_push_brokers(Body body) { return wire::decode_top<PushBrokers>(body); }
Decoded<PushTrade> decode_push_trade(Body body) { return wire::decode_top<PushTrade>(body); }

// ---------------------------------------------------------------- encoding

template <class S>
static void emit(S& s, const AuthRequest& m) {
  wire::put_string(s, 1, m.token);
  wire::put_string_map(s, 2, m.metadata);
}
template <class S>
static void emit(S& s, const ReconnectRequest& m) {
  wire::put_string(s, 1, m.session_id);
  wire::put_string_map(s, 2, m.metadata);
}
template <class S>
static void emit(S& s, const UserQuoteProfileRequest& m) {
  wire::put_string(s, 1, m.language);
}
template <class S>
static void emit(S& s, const SubscribeRequest& m) {
  for (const auto& sym : m.symbol) wire::put_string(s, 1, sym, true);
  wire::put_packed_enum(s, 2, m.sub_type);
  wire::put_bool(s, 3, m.is_first_push);
}
template <class S>
static void emit(S& s, const UnsubscribeRequest& m) {
  for (const auto& sym : m.symbol) wire::put_string(s, 1, sym, true);
  wire::put_packed_enum(s, 2, m.sub_type);
  wire::put_bool(s, 3, m.unsub_all);
}
template <class S>
static void emit(S& s, const MultiSecurityRequest& m) {
  for (const auto& sym : m.symbol) wire::put_string(s, 1, sym, true);
}
template <class S>
static void emit(S& s, const MarketTradeDayRequest& m) {
  wire::put_string(s, 1, m.market);
  wire::put_string(s, 2, m.beg_day);
  wire::put_string(s, 3, m.end_day);
}
template <class S>
static void emit(S& s, const SecurityCandlestickRequest& m) {
  wire::put_string(s, 1, m.symbol);
  wire::put_i32(s, 2, static_cast<std::int32_t>(m.period));
  wire::put_i32(s, 3, m.count);
  wire::put_i32(s, 4, static_cast<std::int32_t>(m.adjust_type));
  wire::put_i32(s, 5, m.trade_session);
}

Bytes encode_auth_request(const AuthRequest& msg) { return wire::encode_message(msg); }
Bytes encode_auth_request(const ReconnectRequest& msg) { return wire::encode_message(msg); }
Bytes encode_user_quote_profile_request(const UserQuoteProfileRequest& msg) { return wire::encode_message(msg); }
Bytes encode_subscribe_request(const SubscribeRequest& msg) { return wire::encode_message(msg); }
Bytes encode_subscribe_request(const UnsubscribeRequest& msg) { return wire::encode_message(msg); }
Bytes encode_multi_security_request(const MultiSecurityRequest& msg) { return wire::encode_message(msg); }
Bytes encode_market_trade_day_request(const MarketTradeDayRequest& msg) { return wire::encode_message(msg); }
Bytes encode_security_candlestick_request(const SecurityCandlestickRequest& msg) {
  return wire::encode_message(msg);
}

// ---------------------------------------------------------------- debug texts

static void dbg(std::string& out, const std::string& v) { out += debug_quote(v); }
static void dbg(std::string& out, bool v) { out += v ? "true" : "false"; }
static void dbg(std::string& out, std::int32_t v) { out += std::to_string(v); }
static void dbg(std::string& out, std::uint32_t v) { out += std::to_string(v); }
static void dbg(std::string& out, std::int64_t v) { out += std::to_string(v); }
static void dbg(std::string& out, std::uint64_t v) { out += std::to_string(v); }
template <class E>
  requires std::is_enum_v<E>
static void dbg(std::string& out, E v) {
  if (auto name = enum_name(v)) out += *name;
  else out += std::to_string(static_cast<std::int32_t>(v));
}
template <class T>
static void dbg(std::string& out, const std::vector<T>& v);
template <class T>
static void dbg(std::string& out, const std::optional<T>& v);
template <class T>
static void dbg(std::string& out, const std::map<std::string, T>& v);

static void dbg(std::string& out, const AuthRequest& m);
static void dbg(std::string& out, const ReconnectRequest& m);
static void dbg(std::string& out, const AuthResponse& m);
static void dbg(std::string& out, const ReconnectResponse& m);
static void dbg(std::string& out, const Error& m);
static void dbg(std::string& out, const UserQuoteProfileRequest& m);
static void dbg(std::string& out, const RateLimit& m);
static void dbg(std::string& out, const PackageDetail& m);
static void dbg(std::string& out, const MarketPackageDetail& m);
static void dbg(std::string& out, const UserQuoteLevelDetail& m);
static void dbg(std::string& out, const UserQuoteProfileResponse& m);
static void dbg(std::string& out, const SubscribeRequest& m);
static void dbg(std::string& out, const UnsubscribeRequest& m);
static void dbg(std::string& out, const MultiSecurityRequest& m);
static void dbg(std::string& out, const StaticInfo& m);
static void dbg(std::string& out, const SecurityStaticInfoResponse& m);
static void dbg(std::string& out, const PrePostQuote& m);
static void dbg(std::string& out, const SecurityQuote& m);
static void dbg(std::string& out, const SecurityQuoteResponse& m);
static void dbg(std::string& out, const MarketTradeDayRequest& m);
static void dbg(std::string& out, const MarketTradeDayResponse& m);
static void dbg(std::string& out, const SecurityCandlestickRequest& m);
static void dbg(std::string& out, const Candlestick& m);
static void dbg(std::string& out, const SecurityCandlestickResponse& m);
static void dbg(std::string& out, const PushQuote& m);
static void dbg(std::string& out, const Depth& m);
static void dbg(std::string& out, const PushDepth& m);
static void dbg(std::string& out, const Brokers& m);
static void dbg(std::string& out, const PushBrokers& m);
static void dbg(std::string& out, const Trade& m);
static void dbg(std::string& out, const PushTrade& m);

template <class T>
static void dbg(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    dbg(out, v[i]);
  }
  out += ']';
}
template <class T>
static void dbg(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  dbg(out, *v);
  out += ')';
}
template <class T>
static void dbg(std::string& out, const std::map<std::string, T>& v) {
  out += '{';
  bool first = true;
  for (const auto& [k, val] : v) {
    if (!first) out += ", ";
    first = false;
    dbg(out, k);
    out += ": ";
    dbg(out, val);
  }
  out += '}';
}

#define DBG_BEGIN(NAME) wire::DebugStruct d(out, NAME)
#define DBG_FIELD(FIELD) dbg(d.field(#FIELD), m.FIELD)
#define DBG_END() d.finish()

static void dbg(std::string& out, const AuthRequest& m) {
  DBG_BEGIN("AuthRequest");
  DBG_FIELD(token);
  DBG_FIELD(metadata);
  DBG_END();
}
static void dbg(std::string& out, const ReconnectRequest& m) {
  DBG_BEGIN("ReconnectRequest");
  DBG_FIELD(session_id);
  DBG_FIELD(metadata);
  DBG_END();
}
static void dbg(std::string& out, const AuthResponse& m) {
  DBG_BEGIN("AuthResponse");
  DBG_FIELD(session_id);
  DBG_FIELD(expires);
  DBG_FIELD(limit);
  DBG_FIELD(online);
  DBG_END();
}
static void dbg(std::string& out, const ReconnectResponse& m) {
  DBG_BEGIN("ReconnectResponse");
  DBG_FIELD(session_id);
  DBG_FIELD(expires);
  DBG_FIELD(limit);
  DBG_FIELD(online);
  DBG_END();
}
static void dbg(std::string& out, const Error& m) {
  DBG_BEGIN("Error");
  DBG_FIELD(code);
  DBG_FIELD(msg);
  DBG_END();
}
static void dbg(std::string& out, const UserQuoteProfileRequest& m) {
  DBG_BEGIN("UserQuoteProfileRequest");
  DBG_FIELD(language);
  DBG_END();
}
static void dbg(std::string& out, const RateLimit& m) {
  DBG_BEGIN("RateLimit");
  DBG_FIELD(command);
  DBG_FIELD(limit);
  DBG_FIELD(burst);
  DBG_END();
}
static void dbg(std::string& out, const PackageDetail& m) {
  DBG_BEGIN("PackageDetail");
  DBG_FIELD(key);
  DBG_FIELD(name);
  DBG_FIELD(description);
  DBG_FIELD(start);
  DBG_FIELD(end);
  DBG_END();
}
static void dbg(std::string& out, const MarketPackageDetail& m) {
  DBG_BEGIN("MarketPackageDetail");
  DBG_FIELD(packages);
  DBG_FIELD(warning_msg);
  DBG_END();
}
static void dbg(std::string& out, const UserQuoteLevelDetail& m) {
  DBG_BEGIN("UserQuoteLevelDetail");
  DBG_FIELD(by_package_key);
  DBG_FIELD(by_market_code);
  DBG_END();
}
static void dbg(std::string& out, const UserQuoteProfileResponse& m) {
  DBG_BEGIN("UserQuoteProfileResponse");
  DBG_FIELD(member_id);
  DBG_FIELD(quote_level);
  DBG_FIELD(subscribe_limit);
  DBG_FIELD(history_candlestick_limit);
  DBG_FIELD(rate_limit);
  DBG_FIELD(quote_level_detail);
  DBG_END();
}
static void dbg(std::string& out, const SubscribeRequest& m) {
  DBG_BEGIN("SubscribeRequest");
  DBG_FIELD(symbol);
  DBG_FIELD(sub_type);
  DBG_FIELD(is_first_push);
  DBG_END();
}
static void dbg(std::string& out, const UnsubscribeRequest& m) {
  DBG_BEGIN("UnsubscribeRequest");
  DBG_FIELD(symbol);
  DBG_FIELD(sub_type);
  DBG_FIELD(unsub_all);
  DBG_END();
}
static void dbg(std::string& out, const MultiSecurityRequest& m) {
  DBG_BEGIN("MultiSecurityRequest");
  DBG_FIELD(symbol);
  DBG_END();
}
static void dbg(std::string& out, const StaticInfo& m) {
  DBG_BEGIN("StaticInfo");
  DBG_FIELD(symbol);
  DBG_FIELD(name_cn);
  DBG_FIELD(name_en);
  DBG_FIELD(name_hk);
  DBG_FIELD(listing_date);
  DBG_FIELD(exchange);
  DBG_FIELD(currency);
  DBG_FIELD(lot_size);
  DBG_FIELD(total_shares);
  DBG_FIELD(circulating_shares);
  DBG_FIELD(hk_shares);
  DBG_FIELD(eps);
  DBG_FIELD(eps_ttm);
  DBG_FIELD(bps);
  DBG_FIELD(dividend_yield);
  DBG_FIELD(stock_derivatives);
  DBG_FIELD(board);
  DBG_END();
}
static void dbg(std::string& out, const SecurityStaticInfoResponse& m) {
  DBG_BEGIN("SecurityStaticInfoResponse");
  DBG_FIELD(secu_static_info);
  DBG_END();
}
static void dbg(std::string& out, const PrePostQuote& m) {
  DBG_BEGIN("PrePostQuote");
  DBG_FIELD(last_done);
  DBG_FIELD(timestamp);
  DBG_FIELD(volume);
  DBG_FIELD(turnover);
  DBG_FIELD(high);
  DBG_FIELD(low);
  DBG_FIELD(prev_close);
  DBG_END();
}
static void dbg(std::string& out, const SecurityQuote& m) {
  DBG_BEGIN("SecurityQuote");
  DBG_FIELD(symbol);
  DBG_FIELD(last_done);
  DBG_FIELD(prev_close);
  DBG_FIELD(open);
  DBG_FIELD(high);
  DBG_FIELD(low);
  DBG_FIELD(timestamp);
  DBG_FIELD(volume);
  DBG_FIELD(turnover);
  DBG_FIELD(trade_status);
  DBG_FIELD(pre_market_quote);
  DBG_FIELD(post_market_quote);
  DBG_FIELD(over_night_quote);
  DBG_END();
}
static void dbg(std::string& out, const SecurityQuoteResponse& m) {
  DBG_BEGIN("SecurityQuoteResponse");
  DBG_FIELD(secu_quote);
  DBG_END();
}
static void dbg(std::string& out, const MarketTradeDayRequest& m) {
  DBG_BEGIN("MarketTradeDayRequest");
  DBG_FIELD(market);
  DBG_FIELD(beg_day);
  DBG_FIELD(end_day);
  DBG_END();
}
static void dbg(std::string& out, const MarketTradeDayResponse& m) {
  DBG_BEGIN("MarketTradeDayResponse");
  DBG_FIELD(trade_day);
  DBG_FIELD(half_trade_day);
  DBG_END();
}
static void dbg(std::string& out, const SecurityCandlestickRequest& m) {
  DBG_BEGIN("SecurityCandlestickRequest");
  DBG_FIELD(symbol);
  DBG_FIELD(period);
  DBG_FIELD(count);
  DBG_FIELD(adjust_type);
  DBG_FIELD(trade_session);
  DBG_END();
}
static void dbg(std::string& out, const Candlestick& m) {
  DBG_BEGIN("Candlestick");
  DBG_FIELD(close);
  DBG_FIELD(open);
  DBG_FIELD(low);
  DBG_FIELD(high);
  DBG_FIELD(volume);
  DBG_FIELD(turnover);
  DBG_FIELD(timestamp);
  DBG_FIELD(trade_session);
  DBG_END();
}
static void dbg(std::string& out, const SecurityCandlestickResponse& m) {
  DBG_BEGIN("SecurityCandlestickResponse");
  DBG_FIELD(symbol);
  DBG_FIELD(candlesticks);
  DBG_END();
}
static void dbg(std::string& out, const PushQuote& m) {
  DBG_BEGIN("PushQuote");
  DBG_FIELD(symbol);
  DBG_FIELD(sequence);
  DBG_FIELD(last_done);
  DBG_FIELD(open);
  DBG_FIELD(high);
  DBG_FIELD(low);
  DBG_FIELD(timestamp);
  DBG_FIELD(volume);
  DBG_FIELD(turnover);
  DBG_FIELD(trade_status);
  DBG_FIELD(trade_session);
  DBG_FIELD(current_volume);
  DBG_FIELD(current_turnover);
  DBG_FIELD(tag);
  DBG_END();
}
static void dbg(std::string& out, const Depth& m) {
  DBG_BEGIN("Depth");
  DBG_FIELD(position);
  DBG_FIELD(price);
  DBG_FIELD(volume);
  DBG_FIELD(order_num);
  DBG_END();
}
static void dbg(std::string& out, const PushDepth& m) {
  DBG_BEGIN("PushDepth");
  DBG_FIELD(symbol);
  DBG_FIELD(sequence);
  DBG_FIELD(ask);
  DBG_FIELD(bid);
  DBG_END();
}
static void dbg(std::string& out, const Brokers& m) {
  DBG_BEGIN("Brokers");
  DBG_FIELD(position);
  DBG_FIELD(broker_ids);
  DBG_END();
}
static void dbg(std::string& out, const PushBrokers& m) {
  DBG_BEGIN("PushBrokers");
  DBG_FIELD(symbol);
  DBG_FIELD(sequence);
  DBG_FIELD(ask_brokers);
  DBG_FIELD(bid_brokers);
  DBG_END();
}
static void dbg(std::string& out, const Trade& m) {
  DBG_BEGIN("Trade");
  DBG_FIELD(price);
  DBG_FIELD(volume);
  DBG_FIELD(timestamp);
  DBG_FIELD(trade_type);
  DBG_FIELD(direction);
  DBG_FIELD(trade_session);
  DBG_END();
}
static void dbg(std::string& out, const PushTrade& m) {
  DBG_BEGIN("PushTrade");
  DBG_FIELD(symbol);
  DBG_FIELD(sequence);
  DBG_FIELD(trade);
  DBG_END();
}

#undef DBG_BEGIN
#undef DBG_FIELD
#undef DBG_END

#define DEBUG_TEXT(T)                    \
  std::string debug_text(const T& msg) { \
    std::string out;                     \
    dbg(out, msg);                       \
    return out;                          \
  }
DEBUG_TEXT(AuthRequest)
DEBUG_TEXT(ReconnectRequest)
DEBUG_TEXT(AuthResponse)
DEBUG_TEXT(ReconnectResponse)
DEBUG_TEXT(Error)
DEBUG_TEXT(UserQuoteProfileRequest)
DEBUG_TEXT(RateLimit)
DEBUG_TEXT(PackageDetail)
DEBUG_TEXT(MarketPackageDetail)
DEBUG_TEXT(UserQuoteLevelDetail)
DEBUG_TEXT(UserQuoteProfileResponse)
DEBUG_TEXT(SubscribeRequest)
DEBUG_TEXT(UnsubscribeRequest)
DEBUG_TEXT(MultiSecurityRequest)
DEBUG_TEXT(StaticInfo)
DEBUG_TEXT(SecurityStaticInfoResponse)
DEBUG_TEXT(PrePostQuote)
DEBUG_TEXT(SecurityQuote)
DEBUG_TEXT(SecurityQuoteResponse)
DEBUG_TEXT(MarketTradeDayRequest)
DEBUG_TEXT(MarketTradeDayResponse)
DEBUG_TEXT(SecurityCandlestickRequest)
DEBUG_TEXT(Candlestick)
DEBUG_TEXT(SecurityCandlestickResponse)
DEBUG_TEXT(PushQuote)
DEBUG_TEXT(Depth)
DEBUG_TEXT(PushDepth)
DEBUG_TEXT(Brokers)
DEBUG_TEXT(PushBrokers)
DEBUG_TEXT(Trade)
DEBUG_TEXT(PushTrade)
#undef DEBUG_TEXT

// The empty reply has no fields and no name of its own.
std::string debug_text(const EmptyMessage&) { return "()"; }

}  // namespace kestrova::openapi::quote_proto
