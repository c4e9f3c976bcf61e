/*
 * Converts instrument descriptions between the client's records and the protobuf Contract
 * messages, and runs the contract-details request. Incoming messages go through
 * contract_from_proto, which fails on a right, security ID type or combo leg it cannot represent,
 * while an unknown security type is kept as free text. Outgoing records go through
 * contract_to_proto, which leaves out empty texts and zero numbers. tws_contract_details ties both
 * directions together: it checks the server version, sends the encoded contract, then turns each
 * ContractData answer into a record until the end message arrives. The wire-name tables are
 * indexed by enum value, so their order must match the enums in the header.
 */
#include "tws/requests/contract.h"

#include <cmath>

#include "tws/codec/notices.h"
#include "tws/codec/proto_decode.h"
#include "tws/codec/requests.h"
#include "tws/connection/client.h"
#include "tws/connection/log.h"
#include "tws/requests/conversions.h"
#include "tws/requests/numbers.h"
#include "tws/requests/one_shot.h"
#include "tws/requests/order.h"

namespace kestrova::tws {
namespace {

// Position is meaning here: parse_security_type casts the index found to SecurityType::Kind, and
// security_type_name casts back. "CONTFUT" at index 3 is Kind::CONTFUT, for example. Kind::Other
// comes after the last named kind and has no entry, so a new type must be inserted at the same
// place in both lists, before Other.
constexpr std::string_view kSecurityTypeNames[] = {"STK",  "OPT",  "FUT",   "CONTFUT", "IND",  "FOP",    "CASH", "BAG",
                                                   "WAR",  "BOND", "CMDTY", "NEWS",    "FUND", "CRYPTO", "CFD"};
// Same order as SecurityIdType, since the index is cast to the enum and back.
constexpr std::string_view kSecurityIdTypeNames[] = {"CUSIP", "ISIN", "SEDOL", "RIC", "FIGI"};
// Same order as LegAction; index 2 is SSHORT.
constexpr std::string_view kLegActionNames[] = {"BUY", "SELL", "SSHORT"};
// Same order as FundAssetType, so "004" is found at index 4 and becomes FundAssetType::Equity.
constexpr std::string_view kFundAssetTypeCodes[] = {"000", "001", "002", "003", "004", "005", "006", "007"};
// Reals closer to 0 than this are not sent.
constexpr double kEpsilon = 2.220446049250313e-16;

// Cuts at every `separator`, keeping empty pieces; an absent text gives no piece.
std::vector<std::string> split_keep_empty(const std::optional<std::string>& text, char separator) {
  // With ',' the text "a,,b" gives "a", "" and "b", and a trailing separator gives a last empty
  // piece. A text that is present but empty gives one empty piece, unlike an absent text.
  std::vector<std::string> out;
  if (!text) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text->find(separator, start);
    if (at == std::string::npos) {
      out.push_back(text->substr(start));
      return out;
    }
    out.push_back(text->substr(start, at - start));
    // After a trailing separator, start equals the text's size. That is still a valid argument for
    // find and substr, and yields the final empty piece.
    start = at + 1;
  }
}

std::string trim_white_space(const std::string& text) {
  // Matching the six characters directly keeps the result independent of the locale and avoids
  // passing a negative char to std::isspace.
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  // For a text of white space only, the first loop moves begin up to end, so the result is empty.
  return text.substr(begin, end - begin);
}

// Splits at "," and trims each piece of white space.
std::vector<std::string> split_trimmed(const std::optional<std::string>& text) {
  // Trimming comes after the cut, so a piece of blanks becomes an empty piece rather than
  // disappearing: "A, ,B" gives "A", "" and "B".
  auto pieces = split_keep_empty(text, ',');
  for (auto& piece : pieces) piece = trim_white_space(piece);
  return pieces;
}

// An absent text and one that cannot be parsed both give 0, so a caller cannot tell either from a
// real zero.
double decimal_or_zero(const std::optional<std::string>& text) {
  if (!text) return 0;
  return parse_decimal_text(*text).value_or(0);
}

TwsError parse_error(std::string value, std::string message) {
  return TwsError(TwsError::Parse{0, std::move(value), std::move(message)});
}

}  // namespace

// ---- value sets ----

std::string security_type_name(const SecurityType& type) {
  // Other must be handled before the lookup, because its value is one past the last entry of the
  // name table.
  if (type.kind() == SecurityType::Kind::Other) return type.other_text();
  return std::string(kSecurityTypeNames[static_cast<std::size_t>(type.kind())]);
}

// Unlike the other parsers of value sets, this one has no failure result: the full text is kept in
// the type, and security_type_name returns it unchanged. An instrument of a type not listed here
// can therefore still be read and sent back.
SecurityType parse_security_type(std::string_view text) {
  if (auto i = wire_name_index(kSecurityTypeNames, text)) return SecurityType(static_cast<SecurityType::Kind>(*i));
  connection_log().warn("Unknown security type: {}. Defaulting to Other", bounded_quote(text));
  return SecurityType::other(std::string(text));
}

std::string_view option_right_name(OptionRight right) { return right == OptionRight::Call ? "C" : "P"; }
std::string_view security_id_type_name(SecurityIdType type) {
  return kSecurityIdTypeNames[static_cast<std::size_t>(type)];
}
std::string_view leg_action_name(LegAction action) { return kLegActionNames[static_cast<std::size_t>(action)]; }

// Only the one-letter forms match; "CALL" or "c" is an error that carries the rejected text.
std::expected<OptionRight, TwsError> parse_option_right(std::string_view text) {
  if (text == "C") return OptionRight::Call;
  if (text == "P") return OptionRight::Put;
  return std::unexpected(parse_error(std::string(text), "unknown OptionRight"));
}

std::expected<SecurityIdType, TwsError> parse_security_id_type(std::string_view text) {
  if (auto i = wire_name_index(kSecurityIdTypeNames, text)) return static_cast<SecurityIdType>(*i);
  return std::unexpected(parse_error(std::string(text), "unknown SecurityIdType"));
}

std::expected<LegAction, TwsError> parse_leg_action(std::string_view text) {
  if (auto i = wire_name_index(kLegActionNames, text)) return static_cast<LegAction>(*i);
  return std::unexpected(parse_error(std::string(text), "unknown LegAction"));
}

// An unknown code gives no value instead of an error, so it does not make a whole details record
// fail.
std::optional<FundAssetType> parse_fund_asset_type(std::string_view text) {
  if (auto i = wire_name_index(kFundAssetTypeCodes, text)) return static_cast<FundAssetType>(*i);
  return std::nullopt;
}

std::string_view fund_asset_type_code(FundAssetType type) {
  return kFundAssetTypeCodes[static_cast<std::size_t>(type)];
}

// ---- records ----

TwsContract default_contract() { return TwsContract{}; }

// The security type stays STK from the default contract. Exchange and currency are always
// overwritten, so an empty text in the spec replaces "SMART" or "USD" instead of falling back to
// it.
TwsContract stock_contract(const StockContractSpec& spec) {
  TwsContract contract = default_contract();
  contract.symbol = spec.symbol;
  contract.exchange = spec.exchange;
  contract.currency = spec.currency;
  contract.primary_exch = spec.primary_exchange.value_or(std::string());
  contract.trading_class = spec.trading_class.value_or(std::string());
  return contract;
}

// ---- from the protobuf Contract ----

std::expected<TwsComboLeg, TwsError> convert_combo_leg(const proto::ComboLeg& leg) {
  TwsComboLeg out;
  // A leg without an action is refused, because out.action starts as BUY and would otherwise
  // silently pass for a buy leg.
  if (!leg.action || leg.action->empty()) return std::unexpected(parse_error("", "missing LegAction"));
  auto action = parse_leg_action(*leg.action);
  if (!action) return std::unexpected(action.error());
  out.action = *action;
  out.exchange = text_of(leg.exchange);
  out.designated_location = text_of(leg.designated_location);
  // Open/close is 0 (same as the parent), 1 open, 2 close or 3 unknown; another number cannot be
  // represented and is refused like an unknown action.
  const std::int32_t open_close = leg.open_close.value_or(0);
  if (open_close < 0 || open_close > 3) {
    return std::unexpected(parse_error(std::to_string(open_close), "unknown ComboLeg.open_close"));
  }
  out.open_close = open_close;
  out.con_id = leg.con_id.value_or(0);
  out.ratio = leg.ratio.value_or(0);
  out.short_sales_slot = leg.short_sales_slot.value_or(0);
  out.exempt_code = leg.exempt_code.value_or(0);
  return out;
}

std::expected<std::vector<TwsComboLeg>, TwsError> combo_legs_from_proto(const std::vector<proto::ComboLeg>& legs) {
  return contract_legs_from_proto(legs, convert_combo_leg);
}

// An absent contract and an empty one differ: absent gives STK, "SMART" and "USD", while an empty
// message goes through contract_from_proto, where those defaults are overwritten.
std::expected<TwsContract, TwsError> contract_or_default(const std::optional<proto::Contract>& contract) {
  if (!contract) return default_contract();
  return contract_from_proto(*contract);
}

std::expected<TwsContract, TwsError> contract_from_proto(const proto::Contract& contract) {
  // The record starts with the header's defaults, but type, exchange and currency are assigned
  // below even when the message lacks them. A missing security type thus reads as Other with an
  // empty text, not as STK.
  TwsContract out;
  out.con_id = contract.con_id.value_or(0);
  out.strike = contract.strike.value_or(0);
  out.symbol = text_of(contract.symbol);
  out.sec_type = parse_security_type(contract.sec_type.value_or(std::string()));
  out.last_trade_date_or_contract_month = text_of(contract.last_trade_date_or_contract_month);
  // An absent or empty right means the instrument has none and leaves the optional unset; any
  // other text that is not a known right fails the whole contract.
  if (contract.right && !contract.right->empty()) {
    auto right = parse_option_right(*contract.right);
    if (!right) return std::unexpected(right.error());
    out.right = *right;
  }
  // The message holds the multiplier as a number and the record holds it as text. Absent becomes
  // an empty text, which keeps it apart from a multiplier of 0.
  out.multiplier = contract.multiplier ? format_f64(*contract.multiplier) : std::string();
  out.exchange = text_of(contract.exchange);
  out.primary_exch = text_of(contract.primary_exch);
  out.currency = text_of(contract.currency);
  out.local_symbol = text_of(contract.local_symbol);
  out.trading_class = text_of(contract.trading_class);
  out.include_expired = contract.include_expired.value_or(false);
  // Handled like the right: absent or empty leaves it unset, an unknown name fails the conversion.
  if (contract.sec_id_type && !contract.sec_id_type->empty()) {
    auto type = parse_security_id_type(*contract.sec_id_type);
    if (!type) return std::unexpected(type.error());
    out.sec_id_type = *type;
  }
  out.sec_id = text_of(contract.sec_id);
  out.description = text_of(contract.description);
  out.issuer_id = text_of(contract.issuer_id);
  out.combo_legs_descrip = text_of(contract.combo_legs_descrip);
  // A failed leg conversion fails the whole contract, so a combo is not returned with legs
  // missing.
  auto legs = combo_legs_from_proto(contract.combo_legs);
  if (!legs) return std::unexpected(legs.error());
  out.combo_legs = std::move(*legs);
  // Presence itself is kept: a delta-neutral part with no fields set still gives an engaged
  // optional holding zeros.
  if (contract.delta_neutral_contract) {
    const auto& dn = *contract.delta_neutral_contract;
    out.delta_neutral_contract = TwsDeltaNeutralContract{dn.con_id.value_or(0), dn.delta.value_or(0), dn.price.value_or(0)};
  }
  return out;
}

// ---- to the protobuf Contract ----

proto::ComboLeg combo_leg_to_proto(const TwsComboLeg& leg, std::optional<double> price) {
  proto::ComboLeg out;
  // Zero numbers and empty texts are left out of the message; convert_combo_leg reads absent
  // numbers back as 0, so they survive a round trip.
  if (leg.con_id != 0) out.con_id = leg.con_id;
  if (leg.ratio != 0) out.ratio = leg.ratio;
  // Set even for BUY, the enum's zero value, because convert_combo_leg refuses a leg without an
  // action.
  out.action = std::string(leg_action_name(leg.action));
  if (!leg.exchange.empty()) out.exchange = leg.exchange;
  if (leg.open_close != 0) out.open_close = leg.open_close;
  if (leg.short_sales_slot != 0) out.short_sales_slot = leg.short_sales_slot;
  if (!leg.designated_location.empty()) out.designated_location = leg.designated_location;
  if (leg.exempt_code != 0) out.exempt_code = leg.exempt_code;
  // The price is passed on without a zero test, so a leg price of 0 is sent and only a missing one
  // stays absent.
  out.per_leg_price = price;
  return out;
}

std::vector<proto::ComboLeg> combo_legs_to_proto(const std::vector<TwsComboLeg>& legs, const TwsOrder* order) {
  std::vector<proto::ComboLeg> out;
  out.reserve(legs.size());
  for (std::size_t i = 0; i < legs.size(); ++i) {
    std::optional<double> price;
    // Legs and prices are paired by position. With three legs and two prices the third leg goes
    // out without a price, and prices beyond the last leg are ignored. The bounds test also covers
    // orders with no leg prices at all.
    if (order && i < order->leg_prices.size()) price = order->leg_prices[i];
    out.push_back(combo_leg_to_proto(legs[i], price));
  }
  return out;
}

proto::Contract contract_to_proto(const TwsContract& contract, const TwsOrder* order) {
  proto::Contract out;
  // Maps an empty text to an absent field, so the message carries only what the record states. For
  // the default contract that leaves, among the texts, the type "STK", the exchange "SMART" and
  // the currency "USD".
  const auto text = [](const std::string& value) -> std::optional<std::string> {
    if (value.empty()) return std::nullopt;
    return value;
  };
  if (contract.con_id != 0) out.con_id = contract.con_id;
  out.symbol = text(contract.symbol);
  out.sec_type = text(security_type_name(contract.sec_type));
  out.last_trade_date_or_contract_month = text(contract.last_trade_date_or_contract_month);
  // The absolute value keeps negative strikes in the message. NaN needs its own test because every
  // >= comparison with it is false, which would drop it as if it were 0.
  if (std::fabs(contract.strike) >= kEpsilon || std::isnan(contract.strike)) out.strike = contract.strike;
  if (contract.right) out.right = std::string(option_right_name(*contract.right));
  // A multiplier text that does not parse leaves the field absent without reporting an error. A
  // parsed 0 is sent, unlike a strike of 0.
  if (auto multiplier = parse_decimal_text(contract.multiplier)) out.multiplier = *multiplier;
  out.exchange = text(contract.exchange);
  out.primary_exch = text(contract.primary_exch);
  out.currency = text(contract.currency);
  out.local_symbol = text(contract.local_symbol);
  out.trading_class = text(contract.trading_class);
  if (contract.sec_id_type) out.sec_id_type = std::string(security_id_type_name(*contract.sec_id_type));
  out.sec_id = text(contract.sec_id);
  out.description = text(contract.description);
  out.issuer_id = text(contract.issuer_id);
  // The sub-message is attached even when all its fields are zero and left out, so the receiver
  // can still see that the part exists.
  if (contract.delta_neutral_contract) {
    const auto& dn = *contract.delta_neutral_contract;
    proto::DeltaNeutralContract message;
    if (dn.con_id != 0) message.con_id = dn.con_id;
    if (std::fabs(dn.delta) >= kEpsilon || std::isnan(dn.delta)) message.delta = dn.delta;
    if (std::fabs(dn.price) >= kEpsilon || std::isnan(dn.price)) message.price = dn.price;
    out.delta_neutral_contract = message;
  }
  if (contract.include_expired) out.include_expired = true;
  out.combo_legs_descrip = text(contract.combo_legs_descrip);
  // The order matters only here, as the source of leg prices; with a null order the legs go out
  // unpriced.
  out.combo_legs = combo_legs_to_proto(contract.combo_legs, order);
  return out;
}

// ---- contract details ----

std::expected<TwsContractDetails, TwsError> contract_details_from_fields(const proto::Contract& contract,
                                                                         const proto::ContractDetails& d) {
  // The contract is converted first because it is the only step here that returns an error. The
  // detail fields below fall back to empty, zero, false or unset values instead.
  auto converted = contract_from_proto(contract);
  if (!converted) return std::unexpected(converted.error());
  TwsContractDetails out;
  out.contract = std::move(*converted);
  out.market_name = text_of(d.market_name);
  // This and the three size fields arrive as decimal text, and an unreadable one becomes 0 rather
  // than failing the record.
  out.min_tick = decimal_or_zero(d.min_tick);
  out.order_types = split_trimmed(d.order_types);
  out.valid_exchanges = split_trimmed(d.valid_exchanges);
  out.price_magnifier = d.price_magnifier.value_or(0);
  out.under_con_id = d.under_con_id.value_or(0);
  out.long_name = text_of(d.long_name);
  out.contract_month = text_of(d.contract_month);
  out.industry = text_of(d.industry);
  out.category = text_of(d.category);
  out.subcategory = text_of(d.subcategory);
  out.time_zone_id = text_of(d.time_zone_id);
  // Hours are cut at ';' and not trimmed, so white space inside or around a piece is kept as
  // received.
  out.trading_hours = split_keep_empty(d.trading_hours, ';');
  out.liquid_hours = split_keep_empty(d.liquid_hours, ';');
  out.ev_rule = text_of(d.ev_rule);
  out.ev_multiplier = d.ev_multiplier.value_or(0);
  out.agg_group = d.agg_group.value_or(0);
  for (const auto& [tag, value] : d.sec_id_list) out.sec_id_list.emplace_back(tag, value);
  out.under_symbol = text_of(d.under_symbol);
  out.under_sec_type = text_of(d.under_sec_type);
  // Not trimmed, unlike the order types and exchanges: "26, 26" gives "26" and " 26". Empty pieces
  // stay, so each id keeps its position in the list.
  out.market_rule_ids = split_keep_empty(d.market_rule_ids, ',');
  out.real_expiration_date = text_of(d.real_expiration_date);
  out.stock_type = text_of(d.stock_type);
  out.min_size = decimal_or_zero(d.min_size);
  out.size_increment = decimal_or_zero(d.size_increment);
  out.suggested_size_increment = decimal_or_zero(d.suggested_size_increment);
  out.fund_name = text_of(d.fund_name);
  out.fund_family = text_of(d.fund_family);
  out.fund_type = text_of(d.fund_type);
  out.fund_front_load = text_of(d.fund_front_load);
  out.fund_back_load = text_of(d.fund_back_load);
  out.fund_back_load_time_interval = text_of(d.fund_back_load_time_interval);
  out.fund_management_fee = text_of(d.fund_management_fee);
  out.fund_closed = d.fund_closed.value_or(false);
  out.fund_closed_for_new_investors = d.fund_closed_for_new_investors.value_or(false);
  out.fund_closed_for_new_money = d.fund_closed_for_new_money.value_or(false);
  out.fund_notify_amount = text_of(d.fund_notify_amount);
  out.fund_minimum_initial_purchase = text_of(d.fund_minimum_initial_purchase);
  out.fund_minimum_subsequent_purchase = text_of(d.fund_minimum_subsequent_purchase);
  out.fund_blue_sky_states = text_of(d.fund_blue_sky_states);
  out.fund_blue_sky_territories = text_of(d.fund_blue_sky_territories);
  // An empty optional compares unequal to both texts, so an absent indicator, like any text other
  // than "N" or "Y", leaves the field unset.
  if (d.fund_distribution_policy_indicator == "N") {
    out.fund_distribution_policy_indicator = FundDistributionPolicyIndicator::N;
  } else if (d.fund_distribution_policy_indicator == "Y") {
    out.fund_distribution_policy_indicator = FundDistributionPolicyIndicator::Y;
  }
  if (d.fund_asset_type) out.fund_asset_type = parse_fund_asset_type(*d.fund_asset_type);
  out.cusip = text_of(d.cusip);
  out.issue_date = text_of(d.issue_date);
  out.ratings = text_of(d.ratings);
  out.bond_type = text_of(d.bond_type);
  out.coupon_type = text_of(d.coupon_type);
  out.coupon = d.coupon.value_or(0);
  out.convertible = d.convertible.value_or(false);
  out.callable = d.callable.value_or(false);
  out.puttable = d.puttable.value_or(false);
  out.desc_append = text_of(d.desc_append);
  out.next_option_date = text_of(d.next_option_date);
  out.next_option_type = text_of(d.next_option_type);
  out.next_option_partial = d.next_option_partial.value_or(false);
  out.bond_notes = text_of(d.bond_notes);
  contract_details_extra(d.ineligibility_reason_list, out.ineligibility_reason_list);
  return out;
}

std::expected<TwsContractDetails, TwsError> contract_details_from_proto(const ResponseMessage& message) {
  // The body is decoded only as protobuf, so a message in another encoding is turned away before
  // the decoder sees it.
  if (!message.is_protobuf()) return std::unexpected(unexpected_response(message));
  auto decoded = decode_contract_data_message(message.body());
  if (!decoded) return std::unexpected(TwsError(decoded.error()));
  // A response without a contract is read as an empty message, not as default_contract, so its
  // type becomes Other with an empty text. Missing details take the codec's own set of defaults.
  return contract_details_from_fields(decoded->contract.value_or(proto::Contract{}),
                                      decoded->contract_details.value_or(proto::contract_details_defaults()));
}

std::expected<void, TwsError> check_contract_details_features(std::int32_t v, const TwsContract& contract) {
  // Builds the error from the version needed, the version the server has and the feature's label.
  const auto fail = [v](std::int32_t required, const char* text) {
    return std::unexpected(TwsError(TwsError::ServerVersion{required, v, text}));
  };
  // Either half of the security ID is enough to need version 45. Only the first failed check is
  // reported: at version 40, a contract with both a security ID and an issuer ID gets the error
  // for 45, although it would need 176.
  if ((contract.sec_id_type || !contract.sec_id.empty()) && v < 45) return fail(45, "security ID type");
  if (!contract.trading_class.empty() && v < 68) return fail(68, "trading class");
  if (!contract.primary_exch.empty() && v < 70) return fail(70, "linking");
  if (!contract.issuer_id.empty() && v < 176) return fail(176, "bond issuer ID");
  return {};
}

Bytes encode_request_contract_data(std::int32_t request_id, const TwsContract& contract) {
  // Calls the overload that takes a protobuf Contract. No order is passed, so combo legs carry no
  // prices in a details request.
  return encode_request_contract_data(request_id, contract_to_proto(contract));
}

std::expected<std::vector<TwsContractDetails>, TwsError> tws_contract_details(TwsApiClient& client,
                                                                              const TwsContract& contract,
                                                                              std::chrono::milliseconds time_limit) {
  // One wait object serves every read in the loop below, because the limit covers the time until
  // the end message, not each record separately.
  const OneShotWait wait(time_limit, "the contract details");
  // Checked before an id is taken or anything is sent, so an unsupported contract leaves no
  // request behind.
  if (auto checked = check_contract_details_features(client.server_version(), contract); !checked) {
    return std::unexpected(checked.error());
  }
  // The same id goes into the encoded message and to client_send_request, so it is taken once and
  // reused for both.
  const std::int32_t request_id = client.take_request_id();
  auto subscription = client.client_send_request(request_id, encode_request_contract_data(request_id, contract));
  if (!subscription) return std::unexpected(subscription.error());
  std::vector<TwsContractDetails> details;
  for (;;) {
    auto next = wait.next(*subscription);
    // Two layers are opened in order: first a failed wait, then an empty result, which means the
    // stream ended before ContractDataEnd. Only after both tests may the item be dereferenced.
    if (!next) return std::unexpected(next.error());
    if (!*next) return std::unexpected(TwsError(TwsError::UnexpectedEndOfStream{}));
    const RoutedItem& item = **next;
    connection_log().debug("response: {}", item.debug());
    // Notices are informational and do not end the request. This test and the error test must
    // precede as_response, whose pointer is dereferenced without a null check.
    if (item.as_notice()) continue;
    if (const auto* error = item.as_error()) return std::unexpected(*error);
    const ResponseMessage& message = *item.as_response();
    switch (response_message_type(message)) {
      case IncomingMessageId::ContractData: {
        auto record = contract_details_from_proto(message);
        // One record that cannot be converted ends the request, and the records gathered so far
        // are dropped with it.
        if (!record) return std::unexpected(record.error());
        details.push_back(std::move(*record));
        break;
      }
      case IncomingMessageId::ContractDataEnd:
        // The only successful exit. If no ContractData came first, the result is an empty list,
        // not an error.
        return details;
      // An error can also arrive as an ordinary response message, apart from the routed errors
      // handled above, and is converted to the same error type.
      case IncomingMessageId::Error:
        return std::unexpected(error_message_to_tws_error(message));
      default:
        return std::unexpected(unexpected_response(message));
    }
  }
}

}  // namespace kestrova::tws
