/*
 * Turns order records, their conditions and the executions filter into protobuf messages, and on
 * request into encoded bytes. Empty values are mostly left out of a message; the small helpers at
 * the top decide what counts as empty for texts, flags and numbers. order_to_proto joins the
 * contract message with the one from order_message_from_record, which in turn converts the
 * conditions. The functions only read the records they are given and keep no state between calls.
 */
#include "tws/requests/order_encoding.h"

#include <cmath>

#include "tws/codec/errors.h"
#include "tws/codec/requests.h"
#include "tws/requests/order_fields.h"

namespace kestrova::tws {
namespace {

constexpr double kEpsilon = 2.220446049250313e-16;

std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}
std::optional<bool> only_true(bool flag) { return flag ? std::optional<bool>(true) : std::nullopt; }
template <class T>
std::optional<T> non_zero(T value) {
  // Negative numbers count as values, so -1 is kept.
  return value != 0 ? std::optional<T>(value) : std::nullopt;
}
std::optional<double> not_tiny(double value) {
  // NaN fails the >= test, so it needs its own check to be passed on and not dropped. fabs keeps
  // negative amounts such as -0.5, while 1e-17 counts as zero and gives no value.
  if (std::fabs(value) >= kEpsilon || std::isnan(value)) return value;
  return std::nullopt;
}
// The decimal text of a quantity, when it is not zero.
std::optional<std::string> quantity_text(double value) {
  // Also true for -0.0, so no "-0" text is sent.
  if (value == 0) return std::nullopt;
  return format_f64(value);
}
StringMap to_map(const std::vector<TagValue>& pairs) {
  StringMap map;
  for (const auto& pair : pairs) map[pair.tag] = pair.value;  // a later tag replaces an earlier one
  return map;
}

}  // namespace

proto::OrderCondition order_condition_to_proto(const TwsOrderCondition& condition) {
  proto::OrderCondition out;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        // Stands outside the branches because each alternative has this member. Like is_more it
        // bypasses only_true, so false is sent explicitly.
        out.is_conjunction_connection = c.is_conjunction_connection;
        if constexpr (std::is_same_v<C, PriceCondition>) {
          // The type numbers are wire numbers, not positions in the variant: 2 is not used, so
          // TimeCondition, at index 1, has type 3. They cannot be taken from condition.index().
          out.type = 1;
          out.is_more = c.is_more;
          out.con_id = non_zero(c.con_id);
          out.exchange = non_empty(c.exchange);
          out.price = not_tiny(c.price);
          out.trigger_method = c.trigger_method.value;
        } else if constexpr (std::is_same_v<C, TimeCondition>) {
          out.type = 3;
          out.is_more = c.is_more;
          out.time = non_empty(c.time);
        } else if constexpr (std::is_same_v<C, MarginCondition>) {
          out.type = 4;
          out.is_more = c.is_more;
          out.percent = non_zero(c.percent);
        } else if constexpr (std::is_same_v<C, ExecutionCondition>) {
          out.type = 5;
          out.exchange = non_empty(c.exchange);
          out.symbol = non_empty(c.symbol);
          out.sec_type = non_empty(c.sec_type);
        } else if constexpr (std::is_same_v<C, VolumeCondition>) {
          out.type = 6;
          out.is_more = c.is_more;
          out.con_id = non_zero(c.con_id);
          out.exchange = non_empty(c.exchange);
          out.volume = non_zero(c.volume);
        } else {
          // This branch takes whatever the tests above leave over. A new alternative with the same
          // members would compile and go out as type 7, so it needs a branch of its own before
          // this one.
          out.type = 7;
          out.is_more = c.is_more;
          out.con_id = non_zero(c.con_id);
          out.exchange = non_empty(c.exchange);
          out.change_percent = not_tiny(c.change_percent);
        }
      },
      condition);
  return out;
}

std::vector<proto::OrderCondition> order_conditions_to_proto(const std::vector<TwsOrderCondition>& conditions) {
  std::vector<proto::OrderCondition> out;
  out.reserve(conditions.size());
  for (const auto& condition : conditions) out.push_back(order_condition_to_proto(condition));
  return out;
}

proto::Order order_message_from_record(const TwsOrder& in) {
  proto::Order out;
// Each macro is applied to a list of field names from order_fields.h, so a listed field must have
// the same name in the record and in the message. The optional kinds are copied as they are and
// keep a set 0; plain integers lose it. Fields that need another conversion are written by hand
// below, and a field in neither place is not sent.
#define KTWS_TO_TEXT(f) out.f = non_empty(in.f);
#define KTWS_TO_FLAG(f) out.f = only_true(in.f);
#define KTWS_TO_OPTIONAL_REAL(f) out.f = in.f;
#define KTWS_TO_OPTIONAL_INT(f) out.f = in.f;
#define KTWS_TO_INT(f) out.f = non_zero(in.f);
  KTWS_ORDER_TEXT_FIELDS(KTWS_TO_TEXT)
  KTWS_ORDER_FLAG_FIELDS(KTWS_TO_FLAG)
  KTWS_ORDER_OPTIONAL_REAL_FIELDS(KTWS_TO_OPTIONAL_REAL)
  KTWS_ORDER_OPTIONAL_INT_FIELDS(KTWS_TO_OPTIONAL_INT)
  KTWS_ORDER_INT_FIELDS(KTWS_TO_INT)
#undef KTWS_TO_TEXT
#undef KTWS_TO_FLAG
#undef KTWS_TO_OPTIONAL_REAL
#undef KTWS_TO_OPTIONAL_INT
#undef KTWS_TO_INT
  // order_id (2) travels in field 1 of the PlaceOrder body, never in the Order.
  out.action = std::string(order_action_name(in.action));
  out.total_quantity = quantity_text(in.total_quantity);
  out.display_size = in.display_size;
  out.tif = std::string(time_in_force_name(in.tif));
  if (in.rule80_a) out.rule80_a = std::string(rule80a_name(*in.rule80_a));
  out.oca_type = non_zero(in.oca_type.value);
  out.trigger_method = non_zero(in.trigger_method.value);
  // The test comes before the dereference, which would be undefined on an empty optional.
  if (in.volatility_type) out.volatility_type = static_cast<std::int32_t>(*in.volatility_type);
  if (in.reference_price_type) out.reference_price_type = static_cast<std::int32_t>(*in.reference_price_type);
  out.algo_params = to_map(in.algo_params);
  out.smart_combo_routing_params = to_map(in.smart_combo_routing_params);
  // false becomes an absent field, so the message holds no explicit "do not transmit".
  out.transmit = only_true(in.transmit);
  if (in.open_close) out.open_close = std::string(*in.open_close == OrderOpenClose::Open ? "O" : "C");
  if (in.origin == OrderOrigin::Firm) out.origin = 1;
  out.short_sale_slot = non_zero(in.short_sale_slot.value);
  out.exempt_code = non_zero(in.exempt_code);
  out.discretionary_amt = not_tiny(in.discretionary_amt);
  out.order_misc_options = to_map(in.order_misc_options);
  out.conditions = order_conditions_to_proto(in.conditions);
  const auto& tier = in.soft_dollar_tier;
  if (!tier.name.empty() || !tier.value.empty() || !tier.display_name.empty()) {
    // Filled by position, so the three values must stay in the order of the message's members.
    out.soft_dollar_tier = proto::SoftDollarTier{non_empty(tier.name), non_empty(tier.value), non_empty(tier.display_name)};
  }
  out.filled_quantity = quantity_text(in.filled_quantity);
  out.ref_futures_con_id = in.ref_futures_con_id;
  if (in.route_marketable_to_bbo) out.route_marketable_to_bbo = 1;
  if (in.use_price_mgmt_algo) out.use_price_mgmt_algo = 1;
  return out;
}

Bytes order_to_proto(std::int32_t order_id, const TwsContract& contract, const TwsOrder& order) {
  // The id sent in the body is the argument, whatever order.order_id holds. The contract
  // conversion gets the order as well, because leg_prices belongs to the contract's combo legs and
  // has no field in the Order message.
  return encode_place_order(order_id, contract_to_proto(contract, &order), order_message_from_record(order));
}

proto::ExecutionFilter execution_filter_message(const TwsExecutionFilter& filter) {
  proto::ExecutionFilter out;
  out.client_id = filter.client_id;
  out.acct_code = non_empty(filter.account_code);
  out.time = non_empty(filter.time);
  out.symbol = non_empty(filter.symbol);
  out.sec_type = non_empty(filter.security_type);
  out.exchange = non_empty(filter.exchange);
  if (filter.side) out.side = std::string(*filter.side == ExecutionFilterSide::BUY ? "BUY" : "SELL");
  out.last_n_days = non_zero(filter.last_n_days);
  for (const auto& text : filter.specific_dates) {
    // The dates that parse keep their order. If none does, the list stays empty, just as when no
    // dates were given.
    if (auto date = parse_i32(text)) out.specific_dates.push_back(*date);
  }
  return out;
}

Bytes execution_filter_to_proto(std::int32_t request_id, const TwsExecutionFilter& filter) {
  return encode_request_executions(request_id, execution_filter_message(filter));
}

}  // namespace kestrova::tws
