// The messages of the broker's quote protocol: the body of every packet is one of these in the standard
// proto3 binary encoding (or empty). Requests are encoded, replies and pushes decoded; each has a debug
// text for trace output. Enumeration fields keep numbers the enumeration does not define.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "openapi/error.h"
#include "openapi/packet.h"

namespace kestrova::openapi::quote_proto {

// Command codes; the packet header carries the low byte.
enum class Command : std::int32_t {
  UnknownCommand = 0,
  HeartBeat = 1,
  Auth = 2,
  Reconnect = 3,
  QueryUserQuoteProfile = 4,
  Subscription = 5,
  Subscribe = 6,
  Unsubscribe = 7,
  QueryMarketTradePeriod = 8,
  QueryMarketTradeDay = 9,
  QuerySecurityStaticInfo = 10,
  QuerySecurityQuote = 11,
  QueryOptionQuote = 12,
  QueryWarrantQuote = 13,
  QueryDepth = 14,
  QueryBrokers = 15,
  QueryParticipantBrokerIds = 16,
  QueryTrade = 17,
  QueryIntraday = 18,
  QueryCandlestick = 19,
  QueryOptionChainDate = 20,
  QueryOptionChainDateStrikeInfo = 21,
  QueryWarrantIssuerInfo = 22,
  QueryWarrantFilterList = 23,
  QueryCapitalFlowIntraday = 24,
  QueryCapitalFlowDistribution = 25,
  QuerySecurityCalcIndex = 26,
  QueryHistoryCandlestick = 27,
  PushQuoteData = 101,
  PushDepthData = 102,
  PushBrokersData = 103,
  PushTradeData = 104,
};

enum class SubType : std::int32_t { UnknownType = 0, Quote = 1, Depth = 2, Brokers = 3, Trade = 4 };
enum class TradeSession : std::int32_t { NormalTrade = 0, PreTrade = 1, PostTrade = 2, OvernightTrade = 3 };
enum class AdjustType : std::int32_t { NoAdjust = 0, ForwardAdjust = 1 };
enum class Period : std::int32_t {
  UnknownPeriod = 0,
  OneMinute = 1,
  TwoMinute = 2,
  ThreeMinute = 3,
  FiveMinute = 5,
  TenMinute = 10,
  FifteenMinute = 15,
  TwentyMinute = 20,
  ThirtyMinute = 30,
  FortyFiveMinute = 45,
  SixtyMinute = 60,
  TwoHour = 120,
  ThreeHour = 180,
  FourHour = 240,
  Day = 1000,
  Week = 2000,
  Month = 3000,
  Quarter = 3500,
  Year = 4000,
};

// The value's name, or none for a number the enumeration does not define.
std::optional<std::string_view> enum_name(Command v);
std::optional<std::string_view> enum_name(SubType v);
std::optional<std::string_view> enum_name(TradeSession v);
std::optional<std::string_view> enum_name(AdjustType v);
std::optional<std::string_view> enum_name(Period v);

// ---- session control and user quote profile ----

struct AuthRequest {
  std::string token;
  std::map<std::string, std::string> metadata;
  friend bool operator==(const AuthRequest&, const AuthRequest&) = default;
};

struct ReconnectRequest {
  std::string session_id;
  std::map<std::string, std::string> metadata;
  friend bool operator==(const ReconnectRequest&, const ReconnectRequest&) = default;
};

struct AuthResponse {
  std::string session_id;
  std::int64_t expires = 0;  // milliseconds
  std::uint32_t limit = 0;
  std::uint32_t online = 0;
  friend bool operator==(const AuthResponse&, const AuthResponse&) = default;
};

struct ReconnectResponse {
  std::string session_id;
  std::int64_t expires = 0;
  std::uint32_t limit = 0;
  std::uint32_t online = 0;
  friend bool operator==(const ReconnectResponse&, const ReconnectResponse&) = default;
};

// Body of every reply whose status is not 0.
struct Error {
  std::uint64_t code = 0;
  std::string msg;
  friend bool operator==(const Error&, const Error&) = default;
};

struct UserQuoteProfileRequest {
  std::string language;
  friend bool operator==(const UserQuoteProfileRequest&, const UserQuoteProfileRequest&) = default;
};

struct RateLimit {
  Command command = Command::UnknownCommand;
  std::int32_t limit = 0;
  std::int32_t burst = 0;
  friend bool operator==(const RateLimit&, const RateLimit&) = default;
};

struct PackageDetail {
  std::string key;
  std::string name;
  std::string description;
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend bool operator==(const PackageDetail&, const PackageDetail&) = default;
};

struct MarketPackageDetail {
  std::vector<PackageDetail> packages;
  std::string warning_msg;
  friend bool operator==(const MarketPackageDetail&, const MarketPackageDetail&) = default;
};

struct UserQuoteLevelDetail {
  std::map<std::string, PackageDetail> by_package_key;
  std::map<std::string, MarketPackageDetail> by_market_code;
  friend bool operator==(const UserQuoteLevelDetail&, const UserQuoteLevelDetail&) = default;
};

struct UserQuoteProfileResponse {
  std::int64_t member_id = 0;
  std::string quote_level;
  std::int32_t subscribe_limit = 0;
  std::int32_t history_candlestick_limit = 0;
  std::vector<RateLimit> rate_limit;
  std::optional<UserQuoteLevelDetail> quote_level_detail;
  friend bool operator==(const UserQuoteProfileResponse&, const UserQuoteProfileResponse&) = default;
};

// The reply of Subscribe and Unsubscribe: no fields.
struct EmptyMessage {
  friend bool operator==(const EmptyMessage&, const EmptyMessage&) = default;
};

// ---- market data ----

struct SubscribeRequest {
  std::vector<std::string> symbol;
  std::vector<SubType> sub_type;
  bool is_first_push = false;
  friend bool operator==(const SubscribeRequest&, const SubscribeRequest&) = default;
};

struct UnsubscribeRequest {
  std::vector<std::string> symbol;
  std::vector<SubType> sub_type;
  bool unsub_all = false;
  friend bool operator==(const UnsubscribeRequest&, const UnsubscribeRequest&) = default;
};

struct MultiSecurityRequest {
  std::vector<std::string> symbol;
  friend bool operator==(const MultiSecurityRequest&, const MultiSecurityRequest&) = default;
};

struct StaticInfo {
  std::string symbol;
  std::string name_cn;
  std::string name_en;
  std::string name_hk;
  std::string listing_date;
  std::string exchange;
  std::string currency;
  std::int32_t lot_size = 0;
  std::int64_t total_shares = 0;
  std::int64_t circulating_shares = 0;
  std::int64_t hk_shares = 0;
  std::string eps;
  std::string eps_ttm;
  std::string bps;
  std::string dividend_yield;
  std::vector<std::int32_t> stock_derivatives;
  std::string board;
  friend bool operator==(const StaticInfo&, const StaticInfo&) = default;
};

struct SecurityStaticInfoResponse {
  std::vector<StaticInfo> secu_static_info;
  friend bool operator==(const SecurityStaticInfoResponse&, const SecurityStaticInfoResponse&) = default;
};

struct PrePostQuote {
  std::string last_done;
  std::int64_t timestamp = 0;
  std::int64_t volume = 0;
  std::string turnover;
  std::string high;
  std::string low;
  std::string prev_close;
  friend bool operator==(const PrePostQuote&, const PrePostQuote&) = default;
};

struct SecurityQuote {
  std::string symbol;
  std::string last_done;
  std::string prev_close;
  std::string open;
  std::string high;
  std::string low;
  std::int64_t timestamp = 0;
  std::int64_t volume = 0;
  std::string turnover;
  std::int32_t trade_status = 0;
  std::optional<PrePostQuote> pre_market_quote;
  std::optional<PrePostQuote> post_market_quote;
  std::optional<PrePostQuote> over_night_quote;
  friend bool operator==(const SecurityQuote&, const SecurityQuote&) = default;
};

struct SecurityQuoteResponse {
  std::vector<SecurityQuote> secu_quote;
  friend bool operator==(const SecurityQuoteResponse&, const SecurityQuoteResponse&) = default;
};

struct MarketTradeDayRequest {
  std::string market;
  std::string beg_day;
  std::string end_day;
  friend bool operator==(const MarketTradeDayRequest&, const MarketTradeDayRequest&) = default;
};

struct MarketTradeDayResponse {
  std::vector<std::string> trade_day;
  std::vector<std::string> half_trade_day;
  friend bool operator==(const MarketTradeDayResponse&, const MarketTradeDayResponse&) = default;
};

struct SecurityCandlestickRequest {
  std::string symbol;
  Period period = Period::UnknownPeriod;
  std::int32_t count = 0;
  AdjustType adjust_type = AdjustType::NoAdjust;
  std::int32_t trade_session = 0;  // 0: the normal session only; other values are sent unchanged
  friend bool operator==(const SecurityCandlestickRequest&, const SecurityCandlestickRequest&) = default;
};

struct Candlestick {
  std::string close;
  std::string open;
  std::string low;
  std::string high;
  std::int64_t volume = 0;
  std::string turnover;
  std::int64_t timestamp = 0;
  TradeSession trade_session = TradeSession::NormalTrade;
  friend bool operator==(const Candlestick&, const Candlestick&) = default;
};

struct SecurityCandlestickResponse {
  std::string symbol;
  std::vector<Candlestick> candlesticks;
  friend bool operator==(const SecurityCandlestickResponse&, const SecurityCandlestickResponse&) = default;
};

struct PushQuote {
  std::string symbol;
  std::int64_t sequence = 0;
  std::string last_done;
  std::string open;
  std::string high;
  std::string low;
  std::int64_t timestamp = 0;
  std::int64_t volume = 0;
  std::string turnover;
  std::int32_t trade_status = 0;
  std::int32_t trade_session = 0;
  std::int64_t current_volume = 0;
  std::string current_turnover;
  std::int32_t tag = 0;
  friend bool operator==(const PushQuote&, const PushQuote&) = default;
};

struct Depth {
  std::int32_t position = 0;
  std::string price;
  std::int64_t volume = 0;
  std::int64_t order_num = 0;
  friend bool operator==(const Depth&, const Depth&) = default;
};

struct PushDepth {
  std::string symbol;
  std::int64_t sequence = 0;
  std::vector<Depth> ask;
  std::vector<Depth> bid;
  friend bool operator==(const PushDepth&, const PushDepth&) = default;
};

struct Brokers {
  std::int32_t position = 0;
  std::vector<std::int32_t> broker_ids;
  friend bool operator==(const Brokers&, const Brokers&) = default;
};

struct PushBrokers {
  std::string symbol;
  std::int64_t sequence = 0;
  std::vector<Brokers> ask_brokers;
  std::vector<Brokers> bid_brokers;
  friend bool operator==(const PushBrokers&, const PushBrokers&) = default;
};

struct Trade {
  std::string price;
  std::int64_t volume = 0;
  std::int64_t timestamp = 0;
  std::string trade_type;
  std::int32_t direction = 0;
  std::int32_t trade_session = 0;
  friend bool operator==(const Trade&, const Trade&) = default;
};

struct PushTrade {
  std::string symbol;
  std::int64_t sequence = 0;
  std::vector<Trade> trade;
  friend bool operator==(const PushTrade&, const PushTrade&) = default;
};

template <class T>
using Decoded = std::expected<T, ProtobufDecodeError>;
using Body = std::span<const std::uint8_t>;

// ---- encoders: one allocation of the exact length; they cannot fail ----
Bytes encode_auth_request(const AuthRequest& msg);
Bytes encode_auth_request(const ReconnectRequest& msg);  // same layout
Bytes encode_user_quote_profile_request(const UserQuoteProfileRequest& msg);
Bytes encode_subscribe_request(const SubscribeRequest& msg);
Bytes encode_subscribe_request(const UnsubscribeRequest& msg);  // same layout
Bytes encode_multi_security_request(const MultiSecurityRequest& msg);
Bytes encode_market_trade_day_request(const MarketTradeDayRequest& msg);
Bytes encode_security_candlestick_request(const SecurityCandlestickRequest& msg);

// ---- decoders: the body of a reply or push, already inflated ----
Decoded<AuthResponse> decode_auth_response(Body body);
Decoded<ReconnectResponse> decode_reconnect_response(Body body);
Decoded<Error> decode_ws_error(Body body);
Decoded<UserQuoteProfileResponse> decode_user_quote_profile_response(Body body);
Decoded<EmptyMessage> decode_empty_message(Body body);
Decoded<SecurityStaticInfoResponse> decode_security_static_info_response(Body body);
Decoded<SecurityQuoteResponse> decode_security_quote_response(Body body);
Decoded<MarketTradeDayResponse> decode_market_trade_day_response(Body body);
Decoded<SecurityCandlestickResponse> decode_security_candlestick_response(Body body);
Decoded<PushQuote> decode_push_quote(Body body);
Decoded<PushDepth> decode_push_depth(Body body);
Decoded<PushBrokers> decode_push_brokers(Body body);
Decoded<PushTrade> decode_push_trade(Body body);

// ---- debug texts: "Name { field: value, ... }" ----
std::string debug_text(const AuthRequest& msg);
std::string debug_text(const ReconnectRequest& msg);
std::string debug_text(const AuthResponse& msg);
std::string debug_text(const ReconnectResponse& msg);
std::string debug_text(const Error& msg);
std::string debug_text(const UserQuoteProfileRequest& msg);
std::string debug_text(const RateLimit& msg);
std::string debug_text(const PackageDetail& msg);
std::string debug_text(const MarketPackageDetail& msg);
std::string debug_text(const UserQuoteLevelDetail& msg);
std::string debug_text(const UserQuoteProfileResponse& msg);
std::string debug_text(const EmptyMessage& msg);
std::string debug_text(const SubscribeRequest& msg);
std::string debug_text(const UnsubscribeRequest& msg);
std::string debug_text(const MultiSecurityRequest& msg);
std::string debug_text(const StaticInfo& msg);
std::string debug_text(const SecurityStaticInfoResponse& msg);
std::string debug_text(const PrePostQuote& msg);
std::string debug_text(const SecurityQuote& msg);
std::string debug_text(const SecurityQuoteResponse& msg);
std::string debug_text(const MarketTradeDayRequest& msg);
std::string debug_text(const MarketTradeDayResponse& msg);
std::string debug_text(const SecurityCandlestickRequest& msg);
std::string debug_text(const Candlestick& msg);
std::string debug_text(const SecurityCandlestickResponse& msg);
std::string debug_text(const PushQuote& msg);
std::string debug_text(const Depth& msg);
std::string debug_text(const PushDepth& msg);
std::string debug_text(const Brokers& msg);
std::string debug_text(const PushBrokers& msg);
std::string debug_text(const Trade& msg);
std::string debug_text(const PushTrade& msg);

}  // namespace kestrova::openapi::quote_proto
