/*
 * Turns received protobuf order messages into plain records for order status, open and completed
 * orders, executions and commission reports. Each top-level conversion refuses a message that is
 * not protobuf, decodes the body, then fills its record, using the nested conversions for the
 * larger parts. Open and completed orders share one assembly step that stops at the first failure.
 * Most absent fields take a default, but a missing status or execution side is an error, and so is
 * an unknown status, side or action. Unreadable quantity texts do not fail a conversion.
 */
#include "tws/requests/order_records.h"

#include "tws/codec/proto_decode.h"
#include "tws/requests/conversions.h"
#include "tws/requests/numbers.h"
#include "tws/requests/order_fields.h"

namespace kestrova::tws {
namespace {

// The entries must stand in the order of OrderStatusKind, because the enum value is the index here
// in both directions: "Submitted" is at index 4 and the cast of 4 gives Submitted. Reordering one
// of the two lists alone would silently change meanings.
constexpr std::string_view kOrderStatusNames[] = {"ApiPending", "PendingSubmit", "PendingCancel",
                                                  "PreSubmitted", "Submitted", "ApiCancelled",
                                                  "Cancelled", "Filled", "Inactive"};

// A quantity text that may be absent: absent, unreadable or the unset marker give absent.
std::optional<double> optional_quantity(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = parse_quantity_text(*text);
  // The marker is compared after parsing, so any spelling that parses to the same number is
  // caught.
  if (!value || *value == kUnsetReal) return std::nullopt;
  return value;
}

// The text part stays empty because nothing was received that could be quoted; the parse functions
// put the offending text there.
TwsError missing(std::string what) { return TwsError(TwsError::Parse{0, "", "missing " + std::move(what)}); }

// An absent order or state gives a default record, while a present one that does not convert fails
// the whole result, so callers never get a half-filled record. The order id is passed in because
// completed orders do not take it from the message.
std::expected<TwsOrderData, TwsError> order_data_from_parts(std::int32_t order_id,
                                                           const std::optional<proto::Contract>& contract,
                                                           const std::optional<proto::Order>& order,
                                                           const std::optional<proto::OrderState>& state) {
  TwsOrderData out;
  out.order_id = order_id;
  auto converted_contract = contract_or_default(contract);
  if (!converted_contract) return std::unexpected(converted_contract.error());
  out.contract = std::move(*converted_contract);
  if (order) {
    // The outer record's own list is handed down, so quantities that could not be read are named
    // beside the order, not inside it.
    auto converted = order_from_proto(*order, &out.unreadable_fields);
    if (!converted) return std::unexpected(converted.error());
    out.order = std::move(*converted);
  } else {
    out.order = new_tws_order();
  }
  if (state) {
    auto converted = order_state_from_proto(*state);
    if (!converted) return std::unexpected(converted.error());
    out.order_state = std::move(*converted);
  } else {
    // The default status is Submitted, so with no state in the message that value was not reported
    // by the server.
    out.order_state = TwsOrderState{};
  }
  return out;
}

}  // namespace

// The value is used as an index without a range check, so it must be one of the named enumerators.
std::string_view order_status_kind_name(OrderStatusKind kind) {
  return kOrderStatusNames[static_cast<std::size_t>(kind)];
}

std::expected<OrderStatusKind, TwsError> parse_order_status_kind(std::string_view text) {
  if (auto i = wire_name_index(kOrderStatusNames, text)) return static_cast<OrderStatusKind>(*i);
  return std::unexpected(TwsError(TwsError::Parse{0, std::string(text), "unknown OrderStatusKind"}));
}

std::string_view execution_side_name(ExecutionSide side) { return side == ExecutionSide::Bought ? "BOT" : "SLD"; }

std::expected<ExecutionSide, TwsError> parse_execution_side(std::string_view text) {
  if (text == "BOT") return ExecutionSide::Bought;
  if (text == "SLD") return ExecutionSide::Sold;
  return std::unexpected(TwsError(TwsError::Parse{0, std::string(text), "unknown ExecutionSide"}));
}

// ---- nested conversions ----

std::vector<TagValue> tag_values_from_map(const StringMap& map) {
  // The list takes the map's iteration order.
  std::vector<TagValue> out;
  out.reserve(map.size());
  for (const auto& [tag, value] : map) out.push_back(TagValue{tag, value});
  return out;
}

SoftDollarTier soft_dollar_tier_from_proto(const std::optional<proto::SoftDollarTier>& tier) {
  if (!tier) return SoftDollarTier{};
  return SoftDollarTier{text_of(tier->name), text_of(tier->value), text_of(tier->display_name)};
}

TwsOrderCondition order_condition_from_proto(const proto::OrderCondition& c) {
  // An absent connection flag reads as true, unlike the comparison flag below, which reads as
  // false.
  const bool conjunction = c.is_conjunction_connection.value_or(true);
  const bool more = c.is_more.value_or(false);
  // An absent type counts as 0. That, 2 and any other unlisted number give a default
  // PriceCondition that keeps nothing from the message, not even the connection flag, so one odd
  // condition does not fail the order.
  switch (c.type.value_or(0)) {
    case 1:
      return PriceCondition{c.con_id.value_or(0), text_of(c.exchange), c.price.value_or(0),
                            TriggerMethod::from_wire(c.trigger_method.value_or(0)), more, conjunction};
    case 3:
      return TimeCondition{text_of(c.time), more, conjunction};
    case 4:
      return MarginCondition{c.percent.value_or(0), more, conjunction};
    case 5:
      return ExecutionCondition{text_of(c.symbol), text_of(c.sec_type), text_of(c.exchange), conjunction};
    case 6:
      return VolumeCondition{c.con_id.value_or(0), text_of(c.exchange), c.volume.value_or(0), more, conjunction};
    case 7:
      return PercentChangeCondition{c.con_id.value_or(0), text_of(c.exchange), c.change_percent.value_or(0), more,
                                    conjunction};
    default:
      return PriceCondition{};
  }
}

TwsOrderAllocation order_allocation_from_proto(const proto::OrderAllocation& a) {
  TwsOrderAllocation out;
  out.account = text_of(a.account);
  // Unlike the order's total quantity, an unreadable quantity here becomes absent and its name is
  // not noted anywhere.
  out.position = optional_quantity(a.position);
  out.position_desired = optional_quantity(a.position_desired);
  out.position_after = optional_quantity(a.position_after);
  out.desired_alloc_qty = optional_quantity(a.desired_alloc_qty);
  out.allowed_alloc_qty = optional_quantity(a.allowed_alloc_qty);
  out.is_monetary = a.is_monetary.value_or(false);
  return out;
}

std::expected<TwsOrder, TwsError> order_from_proto(const proto::Order& in, std::vector<std::string>* unreadable) {
  TwsOrder out = new_tws_order();
// Each macro holds the reading rule for one list in order_fields.h. A field added to a list is
// converted here without further edits, provided both the record and the message have a member of
// that name.
#define KTWS_FROM_TEXT(f) out.f = text_of(in.f);
#define KTWS_FROM_FLAG(f) out.f = in.f.value_or(false);
#define KTWS_FROM_OPTIONAL_REAL(f) out.f = real_or_absent(in.f);
#define KTWS_FROM_OPTIONAL_INT(f) out.f = in.f;
#define KTWS_FROM_INT(f) out.f = in.f.value_or(0);
  // As an example, X(account) becomes out.account = text_of(in.account);
  KTWS_ORDER_TEXT_FIELDS(KTWS_FROM_TEXT)
  KTWS_ORDER_FLAG_FIELDS(KTWS_FROM_FLAG)
  KTWS_ORDER_OPTIONAL_REAL_FIELDS(KTWS_FROM_OPTIONAL_REAL)
  KTWS_ORDER_OPTIONAL_INT_FIELDS(KTWS_FROM_OPTIONAL_INT)
  KTWS_ORDER_INT_FIELDS(KTWS_FROM_INT)
#undef KTWS_FROM_TEXT
#undef KTWS_FROM_FLAG
#undef KTWS_FROM_OPTIONAL_REAL
#undef KTWS_FROM_OPTIONAL_INT
#undef KTWS_FROM_INT
  out.order_id = in.order_id.value_or(0);
  // An absent action keeps the one from new_tws_order; a present but unknown one is the single way
  // this function fails.
  if (in.action) {
    auto action = parse_order_action(*in.action);
    if (!action) return std::unexpected(action.error());
    out.action = *action;
  }
  // The reader needs a list to write names to. When the caller gives none, the names go into this
  // local list and are dropped.
  std::vector<std::string> ignored;
  std::vector<std::string>& names = unreadable ? *unreadable : ignored;
  out.total_quantity = read_quantity_field(in.total_quantity, "total_quantity", names);
  out.filled_quantity = read_quantity_field(in.filled_quantity, "filled_quantity", names);
  out.display_size = in.display_size.value_or(0);
  out.ref_futures_con_id = in.ref_futures_con_id.value_or(0);
  out.tif = in.tif ? parse_time_in_force(*in.tif) : TimeInForce::DAY;
  out.rule80_a.reset();
  if (in.rule80_a && in.rule80_a->size() == 1) {
    // The position of the letter is the enum value, so this string must follow the order of
    // Rule80A: "J" is found at 3 and gives the enumerator with value 3. A longer text or another
    // letter leaves the field absent.
    static constexpr std::string_view letters = "IAWJUMKYN";
    if (const auto at = letters.find((*in.rule80_a)[0]); at != std::string_view::npos) {
      out.rule80_a = static_cast<Rule80A>(at);
    }
  }
  // Comparing an absent optional with a text is false, so an absent or different value keeps what
  // new_tws_order set.
  if (in.open_close == "O") out.open_close = OrderOpenClose::Open;
  if (in.open_close == "C") out.open_close = OrderOpenClose::Close;
  const std::int32_t oca = in.oca_type.value_or(0);
  // Values outside 0 to 3 become 0, so a received 5 reads like an absent field.
  out.oca_type = OcaType{oca >= 0 && oca <= 3 ? oca : 0};
  out.trigger_method = TriggerMethod::from_wire(in.trigger_method.value_or(0));
  // Absence is kept, but any present value other than 2 reads as Daily.
  if (in.volatility_type) {
    out.volatility_type = *in.volatility_type == 2 ? VolatilityType::Annual : VolatilityType::Daily;
  }
  if (in.reference_price_type) {
    out.reference_price_type = *in.reference_price_type == 2 ? ReferencePriceType::Two : ReferencePriceType::One;
  }
  out.origin = in.origin.value_or(0) == 1 ? OrderOrigin::Firm : OrderOrigin::Customer;
  const std::int32_t slot = in.short_sale_slot.value_or(0);
  out.short_sale_slot = ShortSaleSlot{slot == 1 || slot == 2 ? slot : 0};
  // The default is -1, not 0, because -1 is what check_order_features takes as "not set"; 0 would
  // count as a code in use.
  out.exempt_code = in.exempt_code.value_or(-1);
  out.discretionary_amt = in.discretionary_amt.value_or(0);
  // Absent reads as true, which is why this flag cannot be in the plain flag list.
  out.transmit = in.transmit.value_or(true);
  out.route_marketable_to_bbo = in.route_marketable_to_bbo.value_or(0) != 0;
  out.use_price_mgmt_algo = in.use_price_mgmt_algo.value_or(0) != 0;
  out.algo_params = tag_values_from_map(in.algo_params);
  out.smart_combo_routing_params = tag_values_from_map(in.smart_combo_routing_params);
  out.order_misc_options = tag_values_from_map(in.order_misc_options);
  // Cleared first so that the result holds the message's conditions and nothing from the starting
  // order.
  out.conditions.clear();
  for (const auto& condition : in.conditions) out.conditions.push_back(order_condition_from_proto(condition));
  out.soft_dollar_tier = soft_dollar_tier_from_proto(in.soft_dollar_tier);
  return out;
}

std::expected<TwsOrderState, TwsError> order_state_from_proto(const proto::OrderState& s) {
  TwsOrderState out;
  // An empty status counts as missing. Without this test the record would keep its initial
  // Submitted.
  if (!s.status || s.status->empty()) return std::unexpected(missing("OrderStatus"));
  auto status = parse_order_status_kind(*s.status);
  if (!status) return std::unexpected(status.error());
  out.status = *status;
  // Through real_or_absent the unset marker becomes absent, so a margin that was not supplied
  // cannot be mistaken for a huge amount.
  out.init_margin_before = real_or_absent(s.init_margin_before);
  out.maint_margin_before = real_or_absent(s.maint_margin_before);
  out.equity_with_loan_before = real_or_absent(s.equity_with_loan_before);
  out.init_margin_change = real_or_absent(s.init_margin_change);
  out.maint_margin_change = real_or_absent(s.maint_margin_change);
  out.equity_with_loan_change = real_or_absent(s.equity_with_loan_change);
  out.init_margin_after = real_or_absent(s.init_margin_after);
  out.maint_margin_after = real_or_absent(s.maint_margin_after);
  out.equity_with_loan_after = real_or_absent(s.equity_with_loan_after);
  out.commission_and_fees = real_or_absent(s.commission_and_fees);
  out.min_commission_and_fees = real_or_absent(s.min_commission_and_fees);
  out.max_commission_and_fees = real_or_absent(s.max_commission_and_fees);
  out.commission_and_fees_currency = text_of(s.commission_and_fees_currency);
  out.margin_currency = text_of(s.margin_currency);
  out.init_margin_before_outside_rth = real_or_absent(s.init_margin_before_outside_rth);
  out.maint_margin_before_outside_rth = real_or_absent(s.maint_margin_before_outside_rth);
  out.equity_with_loan_before_outside_rth = real_or_absent(s.equity_with_loan_before_outside_rth);
  out.init_margin_change_outside_rth = real_or_absent(s.init_margin_change_outside_rth);
  out.maint_margin_change_outside_rth = real_or_absent(s.maint_margin_change_outside_rth);
  out.equity_with_loan_change_outside_rth = real_or_absent(s.equity_with_loan_change_outside_rth);
  out.init_margin_after_outside_rth = real_or_absent(s.init_margin_after_outside_rth);
  out.maint_margin_after_outside_rth = real_or_absent(s.maint_margin_after_outside_rth);
  out.equity_with_loan_after_outside_rth = real_or_absent(s.equity_with_loan_after_outside_rth);
  // The state has no list for unreadable fields, so a bad text simply gives absent.
  out.suggested_size = optional_quantity(s.suggested_size);
  out.reject_reason = text_of(s.reject_reason);
  for (const auto& allocation : s.order_allocations) {
    out.order_allocations.push_back(order_allocation_from_proto(allocation));
  }
  out.warning_text = text_of(s.warning_text);
  out.completed_time = text_of(s.completed_time);
  out.completed_status = text_of(s.completed_status);
  return out;
}

// ---- top-level conversions ----

std::expected<TwsOrderStatus, TwsError> order_status_from_proto(const ResponseMessage& message) {
  if (!message.is_protobuf()) return std::unexpected(unexpected_response(message));
  auto decoded = decode_order_status_message(message.body());
  if (!decoded) return std::unexpected(TwsError(decoded.error()));
  const auto& m = *decoded;
  TwsOrderStatus out;
  out.order_id = m.order_id.value_or(0);
  if (!m.status || m.status->empty()) return std::unexpected(missing("OrderStatus"));
  auto status = parse_order_status_kind(*m.status);
  if (!status) return std::unexpected(status.error());
  out.status = *status;
  out.filled = read_quantity_field(m.filled, "filled", out.unreadable_fields);
  out.remaining = read_quantity_field(m.remaining, "remaining", out.unreadable_fields);
  // The prices are copied as optionals, so "not sent" stays distinct from a price of 0.
  out.avg_fill_price = m.avg_fill_price;
  out.perm_id = m.perm_id.value_or(0);
  out.parent_id = m.parent_id.value_or(0);
  out.last_fill_price = m.last_fill_price;
  out.client_id = m.client_id.value_or(0);
  out.why_held = text_of(m.why_held);
  out.mkt_cap_price = m.mkt_cap_price;
  return out;
}

std::expected<TwsOrderData, TwsError> open_order_from_proto(const ResponseMessage& message) {
  if (!message.is_protobuf()) return std::unexpected(unexpected_response(message));
  auto decoded = decode_open_order_message(message.body());
  if (!decoded) return std::unexpected(TwsError(decoded.error()));
  return order_data_from_parts(decoded->order_id.value_or(0), decoded->contract, decoded->order,
                               decoded->order_state);
}

std::expected<TwsOrderData, TwsError> completed_order_from_proto(const ResponseMessage& message) {
  if (!message.is_protobuf()) return std::unexpected(unexpected_response(message));
  auto decoded = decode_completed_order_message(message.body());
  if (!decoded) return std::unexpected(TwsError(decoded.error()));
  // The fixed -1 goes to the outer record; the order inside still carries the id from its own
  // message, or 0.
  return order_data_from_parts(-1, decoded->contract, decoded->order, decoded->order_state);
}

std::expected<TwsExecutionData, TwsError> execution_from_proto(const ResponseMessage& message) {
  if (!message.is_protobuf()) return std::unexpected(unexpected_response(message));
  auto decoded = decode_execution_details_message(message.body());
  if (!decoded) return std::unexpected(TwsError(decoded.error()));
  TwsExecutionData out;
  out.request_id = decoded->req_id.value_or(0);
  auto contract = contract_or_default(decoded->contract);
  if (!contract) return std::unexpected(contract.error());
  out.contract = std::move(*contract);
  // A message without an execution is accepted: the contract and request id are kept and the
  // execution stays at its defaults.
  if (!decoded->execution) return out;
  const auto& e = *decoded->execution;
  TwsExecution& x = out.execution;
  // The record starts as Bought, so a missing side must fail here or a sale could read as a
  // purchase.
  if (!e.side || e.side->empty()) return std::unexpected(missing("Execution.side"));
  auto side = parse_execution_side(*e.side);
  if (!side) return std::unexpected(side.error());
  x.side = *side;
  x.order_id = e.order_id.value_or(0);
  x.client_id = e.client_id.value_or(0);
  x.exec_id = text_of(e.exec_id);
  x.time = text_of(e.time);
  x.acct_number = text_of(e.acct_number);
  x.exchange = text_of(e.exchange);
  // These names go to the list of the execution itself, since TwsExecutionData has none.
  x.shares = read_quantity_field(e.shares, "shares", x.unreadable_fields);
  x.price = e.price.value_or(0);
  x.perm_id = e.perm_id.value_or(0);
  x.is_liquidation = e.is_liquidation.value_or(false);
  x.cum_qty = read_quantity_field(e.cum_qty, "cum_qty", x.unreadable_fields);
  x.avg_price = e.avg_price.value_or(0);
  x.order_ref = text_of(e.order_ref);
  x.ev_rule = text_of(e.ev_rule);
  x.ev_multiplier = real_or_absent(e.ev_multiplier);
  x.model_code = text_of(e.model_code);
  const std::int32_t liquidity = e.last_liquidity.value_or(0);
  x.last_liquidity = liquidity >= 0 && liquidity <= 3 ? liquidity : 0;
  x.is_price_revision_pending = e.is_price_revision_pending.value_or(false);
  x.submitter = text_of(e.submitter);
  return out;
}

std::expected<TwsCommissionReport, TwsError> commission_report_from_proto(const ResponseMessage& message) {
  if (!message.is_protobuf()) return std::unexpected(unexpected_response(message));
  auto decoded = decode_commission_and_fees_report_message(message.body());
  if (!decoded) return std::unexpected(TwsError(decoded.error()));
  TwsCommissionReport out;
  out.exec_id = text_of(decoded->exec_id);
  // An absent commission reads as 0, whereas profit and yield below stay absent.
  out.commission_and_fees = decoded->commission_and_fees.value_or(0);
  out.currency = text_of(decoded->currency);
  out.realized_pnl = real_or_absent(decoded->realized_pnl);
  out.bond_yield = real_or_absent(decoded->bond_yield);
  out.yield_redemption_date = text_of(decoded->yield_redemption_date);
  return out;
}

}  // namespace kestrova::tws
