#pragma once
// The Order fields that follow one plain rule in both directions, by rule. The record and the
// protobuf message name them alike. Every other field is converted by hand.

// Texts: written when not empty; absent reads as empty.
#define KTWS_ORDER_TEXT_FIELDS(X)                                                                              \
  X(order_type) X(account) X(settling_firm) X(clearing_account) X(clearing_intent) X(good_after_time)           \
  X(good_till_date) X(oca_group) X(order_ref) X(active_start_time) X(active_stop_time) X(fa_group) X(fa_method) \
  X(fa_percentage) X(delta_neutral_order_type) X(delta_neutral_open_close) X(delta_neutral_designated_location) \
  X(scale_table) X(hedge_type) X(hedge_param) X(algo_strategy) X(algo_id) X(designated_location)               \
  X(delta_neutral_settling_firm) X(delta_neutral_clearing_account) X(delta_neutral_clearing_intent)             \
  X(reference_exchange_id) X(adjusted_order_type) X(model_code) X(ext_operator) X(mifid2_decision_maker)        \
  X(mifid2_decision_algo) X(mifid2_execution_trader) X(mifid2_execution_algo) X(auto_cancel_date)               \
  X(shareholder) X(advanced_error_override) X(manual_order_time) X(customer_account) X(bond_accrued_interest)  \
  X(submitter)

// Flags: written only when true; absent reads as false.
#define KTWS_ORDER_FLAG_FIELDS(X)                                                                             \
  X(all_or_none) X(block_order) X(hidden) X(outside_rth) X(sweep_to_fill) X(continuous_update)                 \
  X(delta_neutral_short_sale) X(scale_auto_reset) X(scale_random_percent) X(what_if)                           \
  X(override_percentage_constraints) X(opt_out_smart_routing) X(not_held) X(solicited) X(randomize_size)       \
  X(randomize_price) X(is_pegged_change_amount_decrease) X(conditions_cancel_order) X(conditions_ignore_rth)    \
  X(dont_use_auto_price_for_hedge) X(is_oms_container) X(discretionary_up_to_limit_price) X(auto_cancel_parent) \
  X(imbalance_only) X(professional_customer) X(include_overnight) X(deactivate)

// Optional reals: copied; the largest finite double reads as absent.
#define KTWS_ORDER_OPTIONAL_REAL_FIELDS(X)                                                                   \
  X(lmt_price) X(aux_price) X(percent_offset) X(trailing_percent) X(trail_stop_price) X(volatility)            \
  X(delta_neutral_aux_price) X(scale_price_increment) X(scale_price_adjust_value) X(scale_profit_offset)       \
  X(starting_price) X(stock_ref_price) X(delta) X(stock_range_lower) X(stock_range_upper)                     \
  X(pegged_change_amount) X(reference_change_amount) X(trigger_price) X(adjusted_stop_price)                  \
  X(adjusted_stop_limit_price) X(adjusted_trailing_amount) X(lmt_price_offset) X(cash_qty)                    \
  X(compete_against_best_offset) X(mid_offset_at_whole) X(mid_offset_at_half)

// Optional integers: copied both ways.
#define KTWS_ORDER_OPTIONAL_INT_FIELDS(X)                                                                    \
  X(min_qty) X(scale_init_level_size) X(scale_subs_level_size) X(scale_price_adjust_interval)                 \
  X(scale_init_position) X(scale_init_fill_qty) X(parent_perm_id) X(duration) X(post_to_ats) X(min_trade_qty) \
  X(min_compete_size) X(manual_order_indicator) X(hedge_max_size)

// Integers: written when not zero; absent reads as 0.
#define KTWS_ORDER_INT_FIELDS(X)                                                                           \
  X(client_id) X(perm_id) X(parent_id) X(delta_neutral_con_id) X(delta_neutral_short_sale_slot)              \
  X(reference_contract_id) X(adjustable_trailing_unit)
