/*
 * Checks an order ticket and turns it into the order record, and maps order enums to and from
 * their wire names. validate_order runs its checks in a fixed order and stops at the first
 * failure; the record is filled in only after all of them pass. Failures travel as
 * OrderValidationError, whose display text build_order_checked wraps in a TwsError. The name
 * tables are indexed by enum value, so their order must match the enums.
 */
#include "tws/requests/order.h"

#include <cmath>

#include "tws/requests/conversions.h"

namespace kestrova::tws {
namespace {

constexpr std::string_view kOrderActionNames[] = {"BUY", "SELL", "SSHORT", "SLONG"};
constexpr std::string_view kTimeInForceNames[] = {"DAY", "GTC", "IOC", "GTD", "OPG", "FOK", "DTC", "AUC"};
// Holds the same names as the order's table plus GTX, but in another order: FOK is at 4 here and
// at 5 there. Positions therefore cannot be carried from one table to the other.
constexpr std::string_view kTicketTimeInForceNames[] = {"DAY", "GTC", "IOC", "GTD", "FOK", "GTX", "DTC", "AUC", "OPG"};
constexpr std::string_view kRule80ANames[] = {"I", "A", "W", "J", "U", "M", "K", "Y", "N"};
// Several kinds share a wire name, "LMT" among them at 1, 9, 26 and 28, so a name does not
// identify a kind. Decisions are made on the kind, before it is turned into text.
constexpr std::string_view kOrderKindNames[] = {
    "MKT",     "LMT",       "STP",       "STP LMT",   "TRAIL",    "TRAIL LIMIT", "MOC",       "LOC",
    "MKT",     "LMT",       "MTL",       "MIT",       "LIT",      "MKT PRT",     "STP PRT",   "MTL",
    "MIDPRICE", "PEG MKT",  "PEG STK",   "PEG MID",   "PEG BENCH", "PEG BEST",   "REL",       "PASSV REL",
    "VOL",     "BOX TOP",   "LMT",       "REL",       "LMT",      "MKT",         "REL + LMT", "REL + MKT"};
// Bit k is set when the kind at position k needs a limit price. The low byte 0x8A has bits 1, 3
// and 7 set: "LMT", "STP LMT" and "LOC".
constexpr std::uint32_t kLimitPriceKinds = 0x5400168A;

// A real as the validation texts show it: "NaN", "inf", "-inf", or the shortest decimal.
std::string display_real(double value) {
  if (std::isnan(value)) return "NaN";
  return format_f64(value);
}

// Returns the same type as validate_order, so a check can return the failure directly. Only the
// field name is filled in, which is all that the display of this kind reads.
std::expected<TwsOrder, OrderValidationError> missing(std::string field) {
  OrderValidationError error;
  error.kind = OrderValidationError::Kind::MissingRequiredField;
  error.field = std::move(field);
  return std::unexpected(std::move(error));
}

// Meant for kinds whose display needs just the refused value, such as a bad quantity or price.
std::expected<TwsOrder, OrderValidationError> invalid(OrderValidationError::Kind kind, double value) {
  OrderValidationError error;
  error.kind = kind;
  error.value = value;
  return std::unexpected(std::move(error));
}

bool finite(double value) { return std::isfinite(value); }

}  // namespace

// Accepts 1 to 4, 7 and 8 as they are; other numbers, 5, 6 and negative ones included, become 0
// instead of an error.
TriggerMethod TriggerMethod::from_wire(std::int32_t number) {
  switch (number) {
    case 1: case 2: case 3: case 4: case 7: case 8:
      return TriggerMethod{number};
    default:
      return TriggerMethod{0};
  }
}

std::string_view order_action_name(OrderAction action) { return kOrderActionNames[static_cast<std::size_t>(action)]; }
std::string_view time_in_force_name(TimeInForce tif) { return kTimeInForceNames[static_cast<std::size_t>(tif)]; }
std::string_view rule80a_name(Rule80A rule) { return kRule80ANames[static_cast<std::size_t>(rule)]; }
std::string_view order_kind_name(OrderKind kind) { return kOrderKindNames[static_cast<std::size_t>(kind)]; }
std::string_view ticket_time_in_force_name(const TicketTimeInForce& tif) {
  return kTicketTimeInForceNames[static_cast<std::size_t>(tif.kind)];
}

bool order_kind_needs_limit_price(OrderKind kind) {
  // The shift is defined only for kinds below 32, which the 32 entries of the name table fill
  // completely. A further kind would need a wider mask.
  return (kLimitPriceKinds >> static_cast<std::uint32_t>(kind)) & 1u;
}

// An unknown action is an error, because there is no harmless default between buying and selling.
// The match is exact, so "buy" is refused.
std::expected<OrderAction, TwsError> parse_order_action(std::string_view text) {
  if (auto i = wire_name_index(kOrderActionNames, text)) return static_cast<OrderAction>(*i);
  return std::unexpected(TwsError(TwsError::Parse{0, std::string(text), "unknown OrderAction"}));
}

// Unlike an action, an unknown text does not fail but becomes DAY. Callers that must not lose the
// difference have to test beforehand, as validate_order does for GTX.
TimeInForce parse_time_in_force(std::string_view text) {
  if (auto i = wire_name_index(kTimeInForceNames, text)) return static_cast<TimeInForce>(*i);
  return TimeInForce::DAY;
}

TwsOrder new_tws_order() { return TwsOrder{}; }

// Each kind reads only its own fields, so whoever creates an error must fill those in. A GTX
// ticket reads "Invalid combination: time in force GTX cannot be sent".
std::string OrderValidationError::display() const {
  switch (kind) {
    case Kind::InvalidQuantity:
      return "Invalid quantity: " + display_real(value);
    case Kind::InvalidPrice:
      return "Invalid price: " + display_real(value);
    case Kind::MissingRequiredField:
      return "Missing required field: " + field;
    case Kind::InvalidCombination:
      return "Invalid combination: " + text;
    case Kind::InvalidStopPrice:
      return "Invalid stop price " + display_real(value) + " for current price " + display_real(current);
    case Kind::InvalidLimitPrice:
      return "Invalid limit price " + display_real(value) + " for current price " + display_real(current);
    case Kind::InvalidBracketOrder:
      return "Invalid bracket order: " + text;
    case Kind::OutOfRange:
      return "Invalid " + field + ": " + display_real(value) + " (must be between " + display_real(minimum) + " and " +
             display_real(maximum) + ")";
  }
  return {};
}

// The ticket is taken by value so that its lists can be moved into the order at the end. Positive
// limits are written as !(x > 0), which also refuses NaN, since every comparison with NaN is
// false.
std::expected<TwsOrder, OrderValidationError> validate_order(OrderTicket ticket) {
  using Kind = OrderValidationError::Kind;
  // 1-3: the required fields.
  if (!ticket.action) return missing("action");
  if (!ticket.quantity) return missing("quantity");
  if (!ticket.order_type) return missing("order_type");
  const OrderKind kind = *ticket.order_type;
  // 4: a positive finite quantity.
  if (!(*ticket.quantity > 0) || !finite(*ticket.quantity)) return invalid(Kind::InvalidQuantity, *ticket.quantity);
  // 5: the limit price. A limit price that is not above 0 is refused too, unless the order is for
  // a combo, whose net price may be zero or negative.
  if (order_kind_needs_limit_price(kind) && !ticket.limit_price) return missing("limit_price");
  // A limit price is checked whenever it is given, even for kinds that do not need one, because it
  // is copied into the order either way. A price of -0.5 passes for a combo and fails otherwise;
  // an infinity fails for both.
  if (ticket.limit_price) {
    const double price = *ticket.limit_price;
    if (!finite(price) || (!ticket.combo && !(price > 0))) return invalid(Kind::InvalidPrice, price);
  }
  // 6: the stop price.
  const bool stop_kind = kind == OrderKind::STP || kind == OrderKind::STP_LMT;
  if (stop_kind && !ticket.stop_price) return missing("stop_price");
  // This too applies to every kind, since the stop price is copied to aux_price without regard to
  // the kind.
  if (ticket.stop_price && !finite(*ticket.stop_price)) return invalid(Kind::InvalidPrice, *ticket.stop_price);
  // 7: the trailing settings.
  const bool trail_kind = kind == OrderKind::TRAIL || kind == OrderKind::TRAIL_LIMIT;
  if (trail_kind) {
    if (!ticket.trailing_percent && !ticket.trail_stop_price) return missing("trailing amount or stop price");
    if (ticket.trail_stop_price && !finite(*ticket.trail_stop_price)) {
      return invalid(Kind::InvalidPrice, *ticket.trail_stop_price);
    }
  }
  // 8: volatility orders.
  if (kind == OrderKind::VOL && !ticket.volatility) return missing("volatility");
  // 9: a GTD order names its date in good_till_date as well.
  if (ticket.time_in_force.kind == TicketTimeInForce::Kind::GTD && !ticket.good_till_date) {
    return missing("good_till_date");
  }
  // The order record has no GTX time in force: such an order is refused rather than sent as DAY.
  if (ticket.time_in_force.kind == TicketTimeInForce::Kind::GTX) {
    OrderValidationError error;
    error.kind = Kind::InvalidCombination;
    error.text = "time in force GTX cannot be sent";
    return std::unexpected(std::move(error));
  }

  TwsOrder order = new_tws_order();
  order.action = *ticket.action;
  order.total_quantity = *ticket.quantity;
  order.order_type = std::string(order_kind_name(kind));
  // Copied even when empty, so an order without a limit price keeps the field absent instead of
  // showing 0.
  order.lmt_price = ticket.limit_price;
  order.aux_price = ticket.stop_price;
  // Copied for trailing kinds only, the same ones for which the check above has run.
  if (trail_kind) order.trail_stop_price = ticket.trail_stop_price;
  if (ticket.trailing_percent) order.trailing_percent = ticket.trailing_percent;
  if (ticket.lmt_price_offset) order.lmt_price_offset = ticket.lmt_price_offset;
  // The conversion goes through the name because the two enums number their values differently.
  // The fallback to DAY is not reached by GTX, which was refused above.
  order.tif = parse_time_in_force(ticket_time_in_force_name(ticket.time_in_force));
  // For GTD the date held in the time in force is the one sent, even though good_till_date had to
  // be present. With other times in force, good_till_date is copied when given.
  if (ticket.time_in_force.kind == TicketTimeInForce::Kind::GTD) {
    order.good_till_date = ticket.time_in_force.gtd_date;
  } else if (ticket.good_till_date) {
    order.good_till_date = *ticket.good_till_date;
  }
  order.outside_rth = ticket.outside_rth;
  order.hidden = ticket.hidden;
  order.transmit = ticket.transmit;
  order.what_if = ticket.what_if;
  order.sweep_to_fill = ticket.sweep_to_fill;
  order.block_order = ticket.block_order;
  order.not_held = ticket.not_held;
  order.all_or_none = ticket.all_or_none;
  if (ticket.is_pegged_change_amount_decrease) order.is_pegged_change_amount_decrease = true;
  if (ticket.parent_id) order.parent_id = *ticket.parent_id;
  // The type matters only together with a group and is ignored without one. Values outside 0 to 3
  // become 0, so 3 is kept and 4 is not.
  if (ticket.oca_group) {
    order.oca_group = *ticket.oca_group;
    const std::int32_t oca = ticket.oca_type.value_or(0);
    order.oca_type = OcaType{oca >= 0 && oca < 4 ? oca : 0};
  }
  if (ticket.account) order.account = *ticket.account;
  if (ticket.good_after_time) order.good_after_time = *ticket.good_after_time;
  if (ticket.reference_exchange_id) order.reference_exchange_id = *ticket.reference_exchange_id;
  if (ticket.manual_order_time) order.manual_order_time = *ticket.manual_order_time;
  if (ticket.hedge_type) order.hedge_type = *ticket.hedge_type;
  // The parameters travel only with a strategy; given alone they are dropped.
  if (ticket.algo_strategy) {
    order.algo_strategy = *ticket.algo_strategy;
    order.algo_params = ticket.algo_params;
  }
  if (ticket.discretionary_amt) order.discretionary_amt = *ticket.discretionary_amt;
  // The volatility type is looked at only when a volatility is given. 2 means annual and any other
  // number daily; an absent type leaves the record's default.
  if (ticket.volatility) {
    order.volatility = ticket.volatility;
    if (ticket.volatility_type) {
      order.volatility_type = *ticket.volatility_type == 2 ? VolatilityType::Annual : VolatilityType::Daily;
    }
  }
  if (ticket.delta) order.delta = ticket.delta;
  if (ticket.compete_against_best_offset) order.compete_against_best_offset = ticket.compete_against_best_offset;
  if (ticket.mid_offset_at_whole) order.mid_offset_at_whole = ticket.mid_offset_at_whole;
  if (ticket.mid_offset_at_half) order.mid_offset_at_half = ticket.mid_offset_at_half;
  if (ticket.stock_ref_price) order.stock_ref_price = ticket.stock_ref_price;
  if (ticket.stock_range_lower) order.stock_range_lower = ticket.stock_range_lower;
  if (ticket.stock_range_upper) order.stock_range_upper = ticket.stock_range_upper;
  if (ticket.reference_change_amount) order.reference_change_amount = ticket.reference_change_amount;
  if (ticket.pegged_change_amount) order.pegged_change_amount = ticket.pegged_change_amount;
  if (ticket.cash_qty) order.cash_qty = ticket.cash_qty;
  if (ticket.starting_price) order.starting_price = ticket.starting_price;
  if (ticket.min_trade_qty) order.min_trade_qty = ticket.min_trade_qty;
  if (ticket.min_compete_size) order.min_compete_size = ticket.min_compete_size;
  if (ticket.reference_contract_id) order.reference_contract_id = *ticket.reference_contract_id;
  // The stop price and the trailing amount share aux_price, and the stop price wins. This has to
  // run after aux_price was set from the ticket, or it would find the field empty and the order of
  // precedence would be lost.
  if (ticket.trailing_amount && !order.aux_price) order.aux_price = ticket.trailing_amount;
  // Moving is possible because the ticket is this function's own copy; an empty list leaves the
  // record's default in place.
  if (!ticket.conditions.empty()) order.conditions = std::move(ticket.conditions);
  if (!ticket.leg_prices.empty()) order.leg_prices = std::move(ticket.leg_prices);
  if (!ticket.smart_combo_routing_params.empty()) {
    order.smart_combo_routing_params = std::move(ticket.smart_combo_routing_params);
  }
  return order;
}

TwsError validation_to_tws_error(const OrderValidationError& error) {
  return TwsError(TwsError::InvalidArgument{error.display()});
}

// The entry point for callers that work with TwsError. The structured error is reduced to its
// display text, so code that needs the kind or the field calls validate_order instead.
std::expected<TwsOrder, TwsError> build_order_checked(OrderTicket ticket) {
  auto order = validate_order(std::move(ticket));
  if (!order) return std::unexpected(validation_to_tws_error(order.error()));
  return std::move(*order);
}

}  // namespace kestrova::tws
