/*
 * Decodes reply and push bodies, encodes requests, and renders messages as debug text. All three
 * walk the field table that a message offers through for_each_field, and let overloads chosen by
 * the member's C++ type do the work for each field. Reading goes through merge_field and
 * read_member, writing through emit and put_member, and printing through the dbg family. A new
 * field thus needs just a table entry, as long as its type has an overload in the set that handles
 * it.
 */
#include "openapi/quote_proto.h"

#include <type_traits>

#include "openapi/proto_wire.h"

namespace kestrova::openapi::quote_proto {

using wire::Reader;
using wire::WireType;

// ---------------------------------------------------------------- enumeration names

std::optional<std::string_view> enum_name(Command v) {
  // A number without an enumerator can arrive from the wire, and it drops out of the switch to
  // nullopt. The debug text then prints the number itself, so an unknown command stays visible.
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

// Names the wire enumerators as they are spelled in the code; an unlisted value gives nullopt, as
// for commands.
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

// These are the wire names, such as "NormalTrade". The public session type in the enclosing
// namespace has its own debug_name with other texts, such as "Intraday".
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

// Covers the named periods from one minute to a year. UnknownPeriod is a name of its own and
// differs from an unlisted value, which gives nullopt.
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

// ---------------------------------------------------------------- decoding, by member type

namespace {

// A type counts as a message when it has a kMessageName. This keeps the generic overloads below
// apart from those for strings, numbers and enums.
template <class T>
concept Message = requires { T::kMessageName; };

// The member's type alone picks the reader, so changing a field from int32 to int64 in the struct
// also changes how it is read. There is no overload for bool: decoding a message with a bool
// member would not compile until one is added.
bool read_member(Reader& r, WireType wt, std::string& v) { return wire::read_string(r, wt, v); }
bool read_member(Reader& r, WireType wt, std::int64_t& v) { return wire::read_i64(r, wt, v); }
bool read_member(Reader& r, WireType wt, std::uint64_t& v) { return wire::read_u64(r, wt, v); }
bool read_member(Reader& r, WireType wt, std::int32_t& v) { return wire::read_i32(r, wt, v); }
bool read_member(Reader& r, WireType wt, std::uint32_t& v) { return wire::read_u32(r, wt, v); }
// One template serves all enums, while the integer overloads are plain functions. Scoped enums do
// not convert to integers, so without it an enum member would have no reader.
template <class E>
  requires std::is_enum_v<E>
bool read_member(Reader& r, WireType wt, E& v) {
  return wire::read_enum(r, wt, v);
}
// Repeated fields arrive as separate occurrences or, for numbers, possibly packed together, so a
// list is passed by reference and can grow across several calls for the same field.
bool read_member(Reader& r, WireType wt, List<std::string>& v) { return wire::read_repeated_string(r, wt, v); }
bool read_member(Reader& r, WireType wt, List<std::int32_t>& v) { return wire::read_repeated_i32(r, wt, v); }
template <Message M>
bool read_member(Reader& r, WireType wt, List<M>& v) {
  return wire::read_repeated_message(r, wt, v);
}
// Opt keeps presence: a nested message that never occurs leaves the optional empty, which is how a
// quote without a pre-market part can be told from one whose part is all zeros.
template <Message M>
bool read_member(Reader& r, WireType wt, Opt<M>& v) {
  return wire::read_optional_message(r, wt, v);
}
template <Message M>
bool read_member(Reader& r, WireType wt, Map<M>& v) {
  return wire::read_map_message(r, wt, v);
}

}  // namespace

// One field occurrence of a message: the member of its number in the table, with the (message,
// field) pair added to a failure; a number outside the table is skipped.
template <Message T>
bool merge_field(Reader& r, T& m, std::uint32_t tag, WireType wt) {
  // found separates an unknown number from a known field that failed to read. Without it, both
  // cases would look alike after the walk.
  bool found = false;
  bool ok = true;
  m.for_each_field([&](std::uint32_t number, std::string_view name, auto& member) {
    // The walk cannot be stopped early, so later members return at once. The check on found also
    // prevents a second read, which would consume bytes of the next field.
    if (found || number != tag) return;
    found = true;
    // Exactly one read happens per occurrence. A field that occurs twice in the body comes through
    // here twice, and the member's reader decides how the second one combines with the first.
    ok = r.field(read_member(r, wt, member), T::kMessageName, name);
  });
  // Skipping needs the wire type because that alone tells how many bytes the unknown value takes.
  // This is what lets older code read replies that have gained new fields.
  return found ? ok : r.skip(tag, wt);
}

// The message type is given explicitly here and in the decoders below because it appears just in
// the result and cannot be deduced from the body. Choosing the wrong decoder for a body is not a
// compile error, so the caller has to match it to the command.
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

// ---------------------------------------------------------------- encoding, by member type
// proto3: a zero, false or empty value is left out; every element of a list is written.

namespace {

// Overloads for the member types that requests use. Signed integers, bool, enums, strings and some
// lists are covered; an unsigned member would be an ambiguous call, as it converts equally well to
// several of them.
template <class S>
void put_member(S& s, std::uint32_t n, const std::string& v) {
  wire::put_string(s, n, v);
}
template <class S>
void put_member(S& s, std::uint32_t n, std::int64_t v) {
  wire::put_i64(s, n, v);
}
template <class S>
void put_member(S& s, std::uint32_t n, std::int32_t v) {
  wire::put_i32(s, n, v);
}
// Without this overload a bool would be promoted to int and take the int32 path.
template <class S>
void put_member(S& s, std::uint32_t n, bool v) {
  wire::put_bool(s, n, v);
}
template <class S, class E>
  requires std::is_enum_v<E>
void put_member(S& s, std::uint32_t n, E v) {
  // Protobuf writes enums as int32 varints, so the cast keeps the number even when it has no
  // enumerator.
  wire::put_i32(s, n, static_cast<std::int32_t>(v));
}
template <class S>
void put_member(S& s, std::uint32_t n, const List<std::string>& v) {
  // The last argument forces out empty strings as well. The list "A", "", "B" must arrive with
  // three elements, and leaving out the empty one would shift "B" to the second place.
  for (const auto& text : v) wire::put_string(s, n, text, true);
}
template <class S, class E>
  requires std::is_enum_v<E>
void put_member(S& s, std::uint32_t n, const List<E>& v) {
  // All the values share one length-delimited field instead of having one tag each, which is the
  // proto3 default for repeated enums.
  wire::put_packed_enum(s, n, v);
}
template <class S>
void put_member(S& s, std::uint32_t n, const StringMap& v) {
  wire::put_string_map(s, n, v);
}

}  // namespace

// The fields of a message in table order.
template <class S, Message T>
void emit(S& s, const T& m) {
  // The number written comes from the table entry and not from its position, so reordering entries
  // changes the order of the bytes but not which field a value belongs to. The name plays no part
  // in encoding.
  m.for_each_field([&](std::uint32_t number, std::string_view, const auto& member) { put_member(s, number, member); });
}

Bytes encode_auth_request(const AuthRequest& msg) { return wire::encode_message(msg); }
// Shares the name of the encoder above and is picked by the argument's type, so a login and a
// reconnect are encoded through the same call. The subscribe and unsubscribe requests are paired
// in the same way.
Bytes encode_auth_request(const ReconnectRequest& msg) { return wire::encode_message(msg); }
Bytes encode_user_quote_profile_request(const UserQuoteProfileRequest& msg) { return wire::encode_message(msg); }
Bytes encode_subscribe_request(const SubscribeRequest& msg) { return wire::encode_message(msg); }
Bytes encode_subscribe_request(const UnsubscribeRequest& msg) { return wire::encode_message(msg); }
Bytes encode_multi_security_request(const MultiSecurityRequest& msg) { return wire::encode_message(msg); }
Bytes encode_market_trade_day_request(const MarketTradeDayRequest& msg) { return wire::encode_message(msg); }
Bytes encode_security_candlestick_request(const SecurityCandlestickRequest& msg) {
  return wire::encode_message(msg);
}

// ---------------------------------------------------------------- debug texts, by member type

namespace {

// Appends to one shared buffer instead of returning strings, so nested messages and lists build
// their text in place.
void dbg(std::string& out, const std::string& v) { out += debug_quote(v); }
// Needed as a separate overload, since a bool would otherwise be promoted to an integer and print
// as 1 or 0.
void dbg(std::string& out, bool v) { out += v ? "true" : "false"; }
void dbg(std::string& out, std::int32_t v) { out += std::to_string(v); }
void dbg(std::string& out, std::uint32_t v) { out += std::to_string(v); }
void dbg(std::string& out, std::int64_t v) { out += std::to_string(v); }
void dbg(std::string& out, std::uint64_t v) { out += std::to_string(v); }
template <class E>
  requires std::is_enum_v<E>
void dbg(std::string& out, E v) {
  // Requires an enum_name overload for each enum that appears in a printed message. A value
  // without a name is printed as its number.
  if (auto name = enum_name(v)) out += *name;
  else out += std::to_string(static_cast<std::int32_t>(v));
}
// Declared ahead because the message overload below calls dbg for members of these types, and
// lookup from inside that template would not find overloads that first appear after it.
template <class T>
void dbg(std::string& out, const std::vector<T>& v);
template <class T>
void dbg(std::string& out, const std::optional<T>& v);
template <class T>
void dbg(std::string& out, const std::map<std::string, T>& v);

// "Name { field: value, ... }" in table order.
template <Message T>
void dbg(std::string& out, const T& m) {
  // The helper writes into the same buffer: field adds the name and returns the place for the
  // value, and finish has to come after the last field to close the text.
  wire::DebugStruct d(out, T::kMessageName);
  m.for_each_field([&](std::uint32_t, std::string_view name, const auto& member) { dbg(d.field(name), member); });
  d.finish();
}

// Elements go back through dbg, so a list of messages prints each one in full. An empty list gives
// "[]".
template <class T>
void dbg(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    dbg(out, v[i]);
  }
  out += ']';
}
// Presence stays visible in the text: "None" for an absent message, and "Some(...)" around the
// full text of one that is present, even if all its fields are zero.
template <class T>
void dbg(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  dbg(out, *v);
  out += ')';
}
template <class T>
void dbg(std::string& out, const std::map<std::string, T>& v) {
  out += '{';
  bool first = true;
  // std::map iterates in ascending key order, so equal maps always give equal texts. Keys are
  // printed through the string overload and so are quoted.
  for (const auto& [k, val] : v) {
    if (!first) out += ", ";
    first = false;
    dbg(out, k);
    out += ": ";
    dbg(out, val);
  }
  out += '}';
}

// Gives each message a fresh buffer and returns it; the public overloads below all end here.
template <Message T>
std::string debug_text_of(const T& msg) {
  std::string out;
  dbg(out, msg);
  return out;
}

}  // namespace

// These plain overloads are the way in from other code, because the dbg templates have internal
// linkage. A new message type needs its own line here before it can be printed.
std::string debug_text(const AuthRequest& msg) { return debug_text_of(msg); }
std::string debug_text(const ReconnectRequest& msg) { return debug_text_of(msg); }
std::string debug_text(const AuthResponse& msg) { return debug_text_of(msg); }
std::string debug_text(const ReconnectResponse& msg) { return debug_text_of(msg); }
std::string debug_text(const Error& msg) { return debug_text_of(msg); }
std::string debug_text(const UserQuoteProfileRequest& msg) { return debug_text_of(msg); }
std::string debug_text(const RateLimit& msg) { return debug_text_of(msg); }
std::string debug_text(const PackageDetail& msg) { return debug_text_of(msg); }
std::string debug_text(const MarketPackageDetail& msg) { return debug_text_of(msg); }
std::string debug_text(const UserQuoteLevelDetail& msg) { return debug_text_of(msg); }
std::string debug_text(const UserQuoteProfileResponse& msg) { return debug_text_of(msg); }
std::string debug_text(const SubscribeRequest& msg) { return debug_text_of(msg); }
std::string debug_text(const UnsubscribeRequest& msg) { return debug_text_of(msg); }
std::string debug_text(const MultiSecurityRequest& msg) { return debug_text_of(msg); }
std::string debug_text(const StaticInfo& msg) { return debug_text_of(msg); }
std::string debug_text(const SecurityStaticInfoResponse& msg) { return debug_text_of(msg); }
std::string debug_text(const PrePostQuote& msg) { return debug_text_of(msg); }
// Prices are still texts at this stage and print quoted, as they were received. The public
// SecurityQuote prints parsed decimals, so comparing the two texts shows where a conversion fell
// back to a default.
std::string debug_text(const SecurityQuote& msg) { return debug_text_of(msg); }
std::string debug_text(const SecurityQuoteResponse& msg) { return debug_text_of(msg); }
std::string debug_text(const MarketTradeDayRequest& msg) { return debug_text_of(msg); }
std::string debug_text(const MarketTradeDayResponse& msg) { return debug_text_of(msg); }
std::string debug_text(const SecurityCandlestickRequest& msg) { return debug_text_of(msg); }
std::string debug_text(const Candlestick& msg) { return debug_text_of(msg); }
std::string debug_text(const SecurityCandlestickResponse& msg) { return debug_text_of(msg); }
std::string debug_text(const PushQuote& msg) { return debug_text_of(msg); }
std::string debug_text(const Depth& msg) { return debug_text_of(msg); }
std::string debug_text(const PushDepth& msg) { return debug_text_of(msg); }
std::string debug_text(const Brokers& msg) { return debug_text_of(msg); }
std::string debug_text(const PushBrokers& msg) { return debug_text_of(msg); }
std::string debug_text(const Trade& msg) { return debug_text_of(msg); }
std::string debug_text(const PushTrade& msg) { return debug_text_of(msg); }

// The empty reply has no fields and no name of its own.
std::string debug_text(const EmptyMessage&) { return "()"; }

}  // namespace kestrova::openapi::quote_proto
