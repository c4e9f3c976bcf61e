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
  // Zero is also what an absent proto3 enumeration field reads as, so a RateLimit without its
  // command field holds this value.
  UnknownCommand = 0,
  // Codes must stay distinct within 0 to 255, because the header keeps only the low byte: a code
  // of 267 would travel as 267 - 256 = 11 and read as QuerySecurityQuote.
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
  // Push codes start at 101, well apart from the request codes, which end at 27, so the number
  // alone tells the two groups apart.
  PushQuoteData = 101,
  PushDepthData = 102,
  PushBrokersData = 103,
  PushTradeData = 104,
};

// The values are consecutive numbers, not bit flags: Quote | Depth is 1 | 2 = 3, which is Brokers.
// Several kinds are asked for by listing them in the repeated sub_type field. The fixed underlying
// type lets the enumeration hold any 32-bit number, defined or not.
enum class SubType : std::int32_t { UnknownType = 0, Quote = 1, Depth = 2, Brokers = 3, Trade = 4 };
// Zero is a real session here, so a Candlestick whose trade_session is absent reads as NormalTrade
// and cannot be told from one that sent it. Only Candlestick uses this type; the request,
// PushQuote and Trade declare trade_session as a plain std::int32_t and need a conversion before a
// comparison.
enum class TradeSession : std::int32_t { NormalTrade = 0, PreTrade = 1, PostTrade = 2, OvernightTrade = 3 };
// NoAdjust is the zero value, so a SecurityCandlestickRequest whose adjust_type is never set means
// unadjusted prices.
enum class AdjustType : std::int32_t { NoAdjust = 0, ForwardAdjust = 1 };
// These numbers go on the wire, so they cannot be renumbered. Up to FourHour the number equals the
// length in minutes.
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
  // From here on the numbers are plain codes, not minutes: a day would be 1440, not 1000.
  // Arithmetic that treats the value as a duration works only up to 240, though a larger number
  // still means a longer period.
  Day = 1000,
  Week = 2000,
  Month = 3000,
  Quarter = 3500,
  Year = 4000,
};

// The value's name, or none for a number the enumeration does not define.
std::optional<std::string_view> enum_name(Command v);
// UnknownType is a defined value, so 0 has a name; a number such as 9 has none, and the caller
// must then show the number itself.
std::optional<std::string_view> enum_name(SubType v);
std::optional<std::string_view> enum_name(TradeSession v);
std::optional<std::string_view> enum_name(AdjustType v);
// The defined periods have gaps, so a range check cannot replace this lookup: 4 lies between
// ThreeMinute and FiveMinute and still has no name.
std::optional<std::string_view> enum_name(Period v);

// ---- the messages ----
// Each message is described once by a field table (number, name, member type); its struct, its
// decoder, its encoder and its debug text are made from the table. Members hold proto3 values: a
// field that is absent reads as 0, empty or none.

template <class T>
using List = std::vector<T>;
// Used for single nested messages, where presence matters: an absent pre_market_quote is none,
// while one that was sent empty is a PrePostQuote full of zeros and empty strings. Plain numbers
// and strings have no such distinction here.
template <class T>
using Opt = std::optional<T>;
// Taking only the value type keeps a comma out of the field tables: the preprocessor would split a
// written-out std::map<std::string, PackageDetail> into two macro arguments, and X takes three in
// all. StringMap serves the same need. Being an ordered map, it is walked in key order, whatever
// order the entries arrived in.
template <class T>
using Map = std::map<std::string, T>;
using StringMap = std::map<std::string, std::string>;

// The empty braces zero every number, enumeration and bool and leave strings, lists, maps and
// optionals empty. A freshly constructed message therefore already holds the values of absent
// fields, and a decoder need only write the fields it meets.
#define KQ_DECLARE_MEMBER(n_, f_, t_) t_ f_{};
// The row X(2, limit, std::int32_t) becomes visit(std::uint32_t{2}, std::string_view("limit"),
// limit). The brace initialisation refuses a negative field number at compile time. The name is a
// string literal, so the view stays valid after the visit, and the member is passed by reference,
// which lets a visitor fill it in.
#define KQ_VISIT_MEMBER(n_, f_, t_) visit(std::uint32_t{n_}, std::string_view(#f_), f_);
// LIST is the name of a field table, expanded once for the members and once in each
// for_each_field, so one added row reaches them all. The visitor runs once per row in table order
// and must accept every member type of the message. A nested message must be defined above the
// table that uses it. Equality compares members exactly, so prices held as text differ when only
// their spelling does: "1.0" is not "1.00".
#define KQ_MESSAGE(Type, LIST)                                            \
  struct Type {                                                           \
    LIST(KQ_DECLARE_MEMBER)                                               \
    static constexpr std::string_view kMessageName = #Type;               \
    friend bool operator==(const Type&, const Type&) = default;           \
    template <class F>                                                    \
    void for_each_field(F&& visit) {                                      \
      LIST(KQ_VISIT_MEMBER)                                               \
    }                                                                     \
    template <class F>                                                    \
    void for_each_field(F&& visit) const {                                \
      LIST(KQ_VISIT_MEMBER)                                               \
    }                                                                     \
  };

// ---- session control and user quote profile ----

#define KQ_AUTH_REQUEST_FIELDS(X) \
  X(1, token, std::string)        \
  X(2, metadata, StringMap)
// Expands to a struct with the members token and metadata. On the wire a proto3 map is a repeated
// nested entry with the key as field 1 and the value as field 2, so each metadata pair becomes its
// own field 2 record.
KQ_MESSAGE(AuthRequest, KQ_AUTH_REQUEST_FIELDS)

#define KQ_RECONNECT_REQUEST_FIELDS(X) \
  X(1, session_id, std::string)        \
  X(2, metadata, StringMap)
KQ_MESSAGE(ReconnectRequest, KQ_RECONNECT_REQUEST_FIELDS)

// `expires`: milliseconds.
#define KQ_AUTH_RESPONSE_FIELDS(X) \
  X(1, session_id, std::string)    \
  X(2, expires, std::int64_t)      \
  X(3, limit, std::uint32_t)       \
  X(4, online, std::uint32_t)
KQ_MESSAGE(AuthResponse, KQ_AUTH_RESPONSE_FIELDS)

#define KQ_RECONNECT_RESPONSE_FIELDS(X) \
  X(1, session_id, std::string)         \
  X(2, expires, std::int64_t)           \
  X(3, limit, std::uint32_t)            \
  X(4, online, std::uint32_t)
KQ_MESSAGE(ReconnectResponse, KQ_RECONNECT_RESPONSE_FIELDS)

// Body of every reply whose status is not 0.
#define KQ_ERROR_FIELDS(X)  \
  X(1, code, std::uint64_t) \
  X(2, msg, std::string)
KQ_MESSAGE(Error, KQ_ERROR_FIELDS)

#define KQ_USER_QUOTE_PROFILE_REQUEST_FIELDS(X) \
  X(1, language, std::string)
KQ_MESSAGE(UserQuoteProfileRequest, KQ_USER_QUOTE_PROFILE_REQUEST_FIELDS)

#define KQ_RATE_LIMIT_FIELDS(X) \
  X(1, command, Command)        \
  X(2, limit, std::int32_t)     \
  X(3, burst, std::int32_t)
KQ_MESSAGE(RateLimit, KQ_RATE_LIMIT_FIELDS)

#define KQ_PACKAGE_DETAIL_FIELDS(X) \
  X(1, key, std::string)            \
  X(2, name, std::string)           \
  X(4, description, std::string)    \
  X(5, start, std::int64_t)         \
  X(6, end, std::int64_t)
KQ_MESSAGE(PackageDetail, KQ_PACKAGE_DETAIL_FIELDS)

#define KQ_MARKET_PACKAGE_DETAIL_FIELDS(X) \
  X(1, packages, List<PackageDetail>)      \
  X(4, warning_msg, std::string)
KQ_MESSAGE(MarketPackageDetail, KQ_MARKET_PACKAGE_DETAIL_FIELDS)

#define KQ_USER_QUOTE_LEVEL_DETAIL_FIELDS(X)     \
  X(1, by_package_key, Map<PackageDetail>)       \
  X(2, by_market_code, Map<MarketPackageDetail>)
KQ_MESSAGE(UserQuoteLevelDetail, KQ_USER_QUOTE_LEVEL_DETAIL_FIELDS)

#define KQ_USER_QUOTE_PROFILE_RESPONSE_FIELDS(X)      \
  X(1, member_id, std::int64_t)                       \
  X(2, quote_level, std::string)                      \
  X(3, subscribe_limit, std::int32_t)                 \
  X(4, history_candlestick_limit, std::int32_t)       \
  X(5, rate_limit, List<RateLimit>)                   \
  X(6, quote_level_detail, Opt<UserQuoteLevelDetail>)
KQ_MESSAGE(UserQuoteProfileResponse, KQ_USER_QUOTE_PROFILE_RESPONSE_FIELDS)

// The reply of Subscribe and Unsubscribe: no fields.
#define KQ_EMPTY_MESSAGE_FIELDS(X)
KQ_MESSAGE(EmptyMessage, KQ_EMPTY_MESSAGE_FIELDS)

// ---- market data ----

#define KQ_SUBSCRIBE_REQUEST_FIELDS(X) \
  X(1, symbol, List<std::string>)      \
  X(2, sub_type, List<SubType>)        \
  X(3, is_first_push, bool)
KQ_MESSAGE(SubscribeRequest, KQ_SUBSCRIBE_REQUEST_FIELDS)

#define KQ_UNSUBSCRIBE_REQUEST_FIELDS(X) \
  X(1, symbol, List<std::string>)        \
  X(2, sub_type, List<SubType>)          \
  X(3, unsub_all, bool)
KQ_MESSAGE(UnsubscribeRequest, KQ_UNSUBSCRIBE_REQUEST_FIELDS)

#define KQ_MULTI_SECURITY_REQUEST_FIELDS(X) \
  X(1, symbol, List<std::string>)
KQ_MESSAGE(MultiSecurityRequest, KQ_MULTI_SECURITY_REQUEST_FIELDS)

#define KQ_STATIC_INFO_FIELDS(X)               \
  X(1, symbol, std::string)                    \
  X(2, name_cn, std::string)                   \
  X(3, name_en, std::string)                   \
  X(4, name_hk, std::string)                   \
  X(5, listing_date, std::string)              \
  X(6, exchange, std::string)                  \
  X(7, currency, std::string)                  \
  X(8, lot_size, std::int32_t)                 \
  X(9, total_shares, std::int64_t)             \
  X(10, circulating_shares, std::int64_t)      \
  X(11, hk_shares, std::int64_t)               \
  X(12, eps, std::string)                      \
  X(13, eps_ttm, std::string)                  \
  X(14, bps, std::string)                      \
  X(15, dividend_yield, std::string)           \
  X(16, stock_derivatives, List<std::int32_t>) \
  X(17, board, std::string)
KQ_MESSAGE(StaticInfo, KQ_STATIC_INFO_FIELDS)

#define KQ_SECURITY_STATIC_INFO_RESPONSE_FIELDS(X) \
  X(1, secu_static_info, List<StaticInfo>)
KQ_MESSAGE(SecurityStaticInfoResponse, KQ_SECURITY_STATIC_INFO_RESPONSE_FIELDS)

#define KQ_PRE_POST_QUOTE_FIELDS(X) \
  X(1, last_done, std::string)      \
  X(2, timestamp, std::int64_t)     \
  X(3, volume, std::int64_t)        \
  X(4, turnover, std::string)       \
  X(5, high, std::string)           \
  X(6, low, std::string)            \
  X(7, prev_close, std::string)
KQ_MESSAGE(PrePostQuote, KQ_PRE_POST_QUOTE_FIELDS)

#define KQ_SECURITY_QUOTE_FIELDS(X)           \
  X(1, symbol, std::string)                   \
  X(2, last_done, std::string)                \
  X(3, prev_close, std::string)               \
  X(4, open, std::string)                     \
  X(5, high, std::string)                     \
  X(6, low, std::string)                      \
  X(7, timestamp, std::int64_t)               \
  X(8, volume, std::int64_t)                  \
  X(9, turnover, std::string)                 \
  X(10, trade_status, std::int32_t)           \
  X(11, pre_market_quote, Opt<PrePostQuote>)  \
  X(12, post_market_quote, Opt<PrePostQuote>) \
  X(13, over_night_quote, Opt<PrePostQuote>)
KQ_MESSAGE(SecurityQuote, KQ_SECURITY_QUOTE_FIELDS)

#define KQ_SECURITY_QUOTE_RESPONSE_FIELDS(X) \
  X(1, secu_quote, List<SecurityQuote>)
KQ_MESSAGE(SecurityQuoteResponse, KQ_SECURITY_QUOTE_RESPONSE_FIELDS)

#define KQ_MARKET_TRADE_DAY_REQUEST_FIELDS(X) \
  X(1, market, std::string)                   \
  X(2, beg_day, std::string)                  \
  X(3, end_day, std::string)
KQ_MESSAGE(MarketTradeDayRequest, KQ_MARKET_TRADE_DAY_REQUEST_FIELDS)

#define KQ_MARKET_TRADE_DAY_RESPONSE_FIELDS(X) \
  X(1, trade_day, List<std::string>)           \
  X(2, half_trade_day, List<std::string>)
KQ_MESSAGE(MarketTradeDayResponse, KQ_MARKET_TRADE_DAY_RESPONSE_FIELDS)

// `trade_session` 0 asks for the normal session only; other values are sent unchanged.
#define KQ_SECURITY_CANDLESTICK_REQUEST_FIELDS(X) \
  X(1, symbol, std::string)                       \
  X(2, period, Period)                            \
  X(3, count, std::int32_t)                       \
  X(4, adjust_type, AdjustType)                   \
  X(5, trade_session, std::int32_t)
KQ_MESSAGE(SecurityCandlestickRequest, KQ_SECURITY_CANDLESTICK_REQUEST_FIELDS)

#define KQ_CANDLESTICK_FIELDS(X)    \
  X(1, close, std::string)          \
  X(2, open, std::string)           \
  X(3, low, std::string)            \
  X(4, high, std::string)           \
  X(5, volume, std::int64_t)        \
  X(6, turnover, std::string)       \
  X(7, timestamp, std::int64_t)     \
  X(8, trade_session, TradeSession)
KQ_MESSAGE(Candlestick, KQ_CANDLESTICK_FIELDS)

#define KQ_SECURITY_CANDLESTICK_RESPONSE_FIELDS(X) \
  X(1, symbol, std::string)                        \
  X(2, candlesticks, List<Candlestick>)
KQ_MESSAGE(SecurityCandlestickResponse, KQ_SECURITY_CANDLESTICK_RESPONSE_FIELDS)

#define KQ_PUSH_QUOTE_FIELDS(X)        \
  X(1, symbol, std::string)            \
  X(2, sequence, std::int64_t)         \
  X(3, last_done, std::string)         \
  X(4, open, std::string)              \
  X(5, high, std::string)              \
  X(6, low, std::string)               \
  X(7, timestamp, std::int64_t)        \
  X(8, volume, std::int64_t)           \
  X(9, turnover, std::string)          \
  X(10, trade_status, std::int32_t)    \
  X(11, trade_session, std::int32_t)   \
  X(12, current_volume, std::int64_t)  \
  X(13, current_turnover, std::string) \
  X(14, tag, std::int32_t)
KQ_MESSAGE(PushQuote, KQ_PUSH_QUOTE_FIELDS)

#define KQ_DEPTH_FIELDS(X)      \
  X(1, position, std::int32_t)  \
  X(2, price, std::string)      \
  X(3, volume, std::int64_t)    \
  X(4, order_num, std::int64_t)
KQ_MESSAGE(Depth, KQ_DEPTH_FIELDS)

#define KQ_PUSH_DEPTH_FIELDS(X) \
  X(1, symbol, std::string)     \
  X(2, sequence, std::int64_t)  \
  X(3, ask, List<Depth>)        \
  X(4, bid, List<Depth>)
KQ_MESSAGE(PushDepth, KQ_PUSH_DEPTH_FIELDS)

#define KQ_BROKERS_FIELDS(X)           \
  X(1, position, std::int32_t)         \
  X(2, broker_ids, List<std::int32_t>)
KQ_MESSAGE(Brokers, KQ_BROKERS_FIELDS)

#define KQ_PUSH_BROKERS_FIELDS(X)  \
  X(1, symbol, std::string)        \
  X(2, sequence, std::int64_t)     \
  X(3, ask_brokers, List<Brokers>) \
  X(4, bid_brokers, List<Brokers>)
KQ_MESSAGE(PushBrokers, KQ_PUSH_BROKERS_FIELDS)

#define KQ_TRADE_FIELDS(X)          \
  X(1, price, std::string)          \
  X(2, volume, std::int64_t)        \
  X(3, timestamp, std::int64_t)     \
  X(4, trade_type, std::string)     \
  X(5, direction, std::int32_t)     \
  X(6, trade_session, std::int32_t)
KQ_MESSAGE(Trade, KQ_TRADE_FIELDS)

#define KQ_PUSH_TRADE_FIELDS(X) \
  X(1, symbol, std::string)     \
  X(2, sequence, std::int64_t)  \
  X(3, trade, List<Trade>)
KQ_MESSAGE(PushTrade, KQ_PUSH_TRADE_FIELDS)

template <class T>
using Decoded = std::expected<T, ProtobufDecodeError>;
using Body = std::span<const std::uint8_t>;

// ---- encoders: one allocation of the exact length; they cannot fail ----
Bytes encode_auth_request(const AuthRequest& msg);
// In both requests field 1 is a string with the tag byte (1 << 3) | 2 = 0x0A, and field 2 is the
// map with 0x12. The bytes do not tell whether field 1 is a token or a session_id; the packet's
// command does, so it must match the type passed here.
Bytes encode_auth_request(const ReconnectRequest& msg);  // same layout
// A language of "en" becomes 0A 02 65 6E: tag, length, then the text.
Bytes encode_user_quote_profile_request(const UserQuoteProfileRequest& msg);
// Each symbol is a record of its own under tag 0x0A, while proto3 packs repeated enumerations into
// one: Quote and Depth become 12 02 01 02.
Bytes encode_subscribe_request(const SubscribeRequest& msg);
// Field 3 is a bool in both requests, so the bytes 18 01 mean is_first_push under Subscribe but
// unsub_all under Unsubscribe. Sending this body with the wrong command changes its meaning
// without an encoding error.
Bytes encode_subscribe_request(const UnsubscribeRequest& msg);  // same layout
Bytes encode_multi_security_request(const MultiSecurityRequest& msg);
// The days travel as text, and the plain Bytes result has no way to report a malformed one, so a
// caller that cares about the format must check it beforehand.
Bytes encode_market_trade_day_request(const MarketTradeDayRequest& msg);
// Period numbers above 127 need more than one varint byte: Day, 1000, is sent as 10 E8 07, where
// 0x10 is the tag of field 2, E8 holds the low seven bits with the continuation bit, and 07 is
// 1000 >> 7. A negative count would take ten bytes, since proto3 sign-extends an int32 to 64 bits.
Bytes encode_security_candlestick_request(const SecurityCandlestickRequest& msg);

// ---- decoders: the body of a reply or push, already inflated ----
Decoded<AuthResponse> decode_auth_response(Body body);
// The input is a non-owning span, needed only during the call; the result owns its strings and may
// outlive the packet buffer. The expected must be checked before its value is used.
Decoded<ReconnectResponse> decode_reconnect_response(Body body);
// Two kinds of failure meet here: a decoded Error is what the server reported, while an unexpected
// result means that the report itself could not be read.
Decoded<Error> decode_ws_error(Body body);
// A rate limit for a command this enumeration does not list keeps its number, so look it up with
// enum_name instead of assuming that it is a defined Command.
Decoded<UserQuoteProfileResponse> decode_user_quote_profile_response(Body body);
// A zero-length body is a valid encoding of a message without fields, so a value here says only
// that the body was acceptable.
Decoded<EmptyMessage> decode_empty_message(Body body);
// Field numbers from 16 up need two tag bytes: board, field 17 with wire type 2, gives 17 * 8 + 2
// = 138, sent as 8A 01.
Decoded<SecurityStaticInfoResponse> decode_security_static_info_response(Body body);
// Prices stay as text, so nothing is rounded at this stage, and an absent price is an empty string
// that a later conversion has to deal with. Test each of the three extended-hours quotes for
// presence before reading it.
Decoded<SecurityQuoteResponse> decode_security_quote_response(Body body);
Decoded<MarketTradeDayResponse> decode_market_trade_day_response(Body body);
// Candlestick declares close, open, low, high, in that order. All four are strings, so a
// positional initialiser in the order open, high, low, close would compile and mix up the prices;
// set them by name.
Decoded<SecurityCandlestickResponse> decode_security_candlestick_response(Body body);
// An absent volume and a sent 0 both decode to 0. The merge in quote_store.cpp takes a zero volume
// as nothing new and keeps the stored one.
Decoded<PushQuote> decode_push_quote(Body body);
// The two lists are separate sides, each level carrying its own position. The store merges by that
// position, so a push need not repeat levels that stay the same.
Decoded<PushDepth> decode_push_depth(Body body);
Decoded<PushBrokers> decode_push_brokers(Body body);
Decoded<PushTrade> decode_push_trade(Body body);

// ---- debug texts: "Name { field: value, ... }" ----
std::string debug_text(const AuthRequest& msg);
// There is one plain overload per message, so a new message needs a line of its own here, besides
// its field table, to get a debug text.
std::string debug_text(const ReconnectRequest& msg);
std::string debug_text(const AuthResponse& msg);
std::string debug_text(const ReconnectResponse& msg);
std::string debug_text(const Error& msg);
std::string debug_text(const UserQuoteProfileRequest& msg);
// Messages that only occur inside others have overloads too, so a single RateLimit or Depth can be
// traced without the message around it.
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
