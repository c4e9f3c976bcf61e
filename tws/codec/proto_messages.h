/*
 * Builds the message structs from macro tables in which one row stands for one field. KTWS_MESSAGE
 * expands a table into data members and again into the two for_each_field overloads, which hand
 * the number, name and member of each row to a visitor in table order. The structs only hold data:
 * no range, required field or relation between fields is checked here, so whoever fills or reads a
 * message must test presence. Definition order matters, because a message that is part of another
 * is stored by value and must be defined first, as DeltaNeutralContract and ComboLeg are before
 * Contract.
 */
#pragma once
// The protobuf messages of the TWS API as plain records. Every scalar and text field keeps its
// presence (std::optional); repeated messages are lists, map fields are StringMap. Each message is
// described once by a field table (number, name, member type) from which its decoder merge, its
// writer, its exact length and a field visitor are generated.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tws/codec/proto_wire.h"

namespace kestrova::tws::proto {

using OptI32 = std::optional<std::int32_t>;
using OptI64 = std::optional<std::int64_t>;
using OptBool = std::optional<bool>;
using OptF64 = std::optional<double>;
using OptStr = std::optional<std::string>;
// Used for nested messages, where presence has two levels: an absent Opt<Contract> differs from a
// present Contract whose fields are all absent, and operator== tells them apart. A reader must
// test the outer optional before touching the inner fields. The value lives inside the optional,
// not on the heap, so T must be complete when the enclosing struct is defined, a message cannot
// contain itself this way, and an OpenOrder reserves room for its whole Contract, Order and
// OrderState even when all three are absent.
template <class T>
using Opt = std::optional<T>;
// A list has no presence flag, so a message with no elements and one that never had the field look
// the same here. Elements are stored by value in order, and comparison follows that order: the
// same two combo legs swapped make two Contracts unequal. This is only an alias of std::vector, so
// Rep<std::int32_t> would be the very same type as PackedI32. A visitor that picks its handling by
// member type could not tell the two apart, so an unpacked int32 list would need a type of its
// own.
template <class T>
using Rep = std::vector<T>;
// A packed repeated int32 field (written only when not empty).
using PackedI32 = std::vector<std::int32_t>;

// Turns one row into one data member and ignores the number: X(2, ratio, OptI32) becomes OptI32
// ratio{}; in the struct. The braces make optionals start absent and lists start empty, so Order{}
// has no scalar or text field set. Members are declared in row order and the structs stay
// aggregates, so moving a row changes what positional initialisers fill and can make designated
// initialisers fail to compile. The type must be one macro argument: a template type with a bare
// comma between its parameters would be split in two, so it needs a comma-free alias first.
#define KTWS_DECLARE_MEMBER(n_, f_, t_) t_ f_{};
// Passes one field to the visitor: X(2, ratio, OptI32) becomes visit(2, std::string_view("ratio"),
// ratio). The view points at a string literal, so the visitor may keep it after the call. The
// third argument is the whole optional, list or map rather than its content, and absent fields are
// visited too, so the visitor has to test presence itself. It must also accept the type of every
// row in the table, or the call does not compile. No field may be named visit, since the function
// parameter would hide it and the visitor would receive itself.
#define KTWS_VISIT_MEMBER(n_, f_, t_) visit(n_, std::string_view(#f_), f_);
// LIST is the name of a table macro, passed without parentheses so that the body can call it with
// a different row macro each time. Members and visits therefore come from the same rows and cannot
// drift apart. The non-const overload gives the visitor mutable references for filling a message,
// the const one read-only references. The visitor is called as an lvalue for each row, so it can
// carry state, and its result is dropped, so it cannot stop early. The defaulted operator==
// compares every member; a NaN in a double field makes a message unequal even to itself.
#define KTWS_MESSAGE(Type, LIST)                                      \
  struct Type {                                                       \
    LIST(KTWS_DECLARE_MEMBER)                                         \
    static constexpr std::string_view kMessageName = #Type;           \
    bool operator==(const Type&) const = default;                     \
    template <class F>                                                \
    void for_each_field(F&& visit) {                                  \
      LIST(KTWS_VISIT_MEMBER)                                         \
    }                                                                 \
    template <class F>                                                \
    void for_each_field(F&& visit) const {                            \
      LIST(KTWS_VISIT_MEMBER)                                         \
    }                                                                 \
  };

// ---------------------------------------------------------------- Contract and its parts

#define KTWS_COMBO_LEG_FIELDS(X)      \
  X(1, con_id, OptI32)                \
  X(2, ratio, OptI32)                 \
  X(3, action, OptStr)                \
  X(4, exchange, OptStr)              \
  X(5, open_close, OptI32)            \
  X(6, short_sales_slot, OptI32)      \
  X(7, designated_location, OptStr)   \
  X(8, exempt_code, OptI32)           \
  X(9, per_leg_price, OptF64)
// Expands to struct ComboLeg with nine members from con_id to per_leg_price, and kMessageName
// becomes "ComboLeg". The macro supplies the closing brace and semicolon, so none follows here. In
// protobuf the number identifies a field on the wire, so renaming a row changes only the C++
// member and the visited name, while renumbering it makes it a different field to the peer. A
// ratio that was sent as 0 is a present 0 and differs from an absent ratio, so code that falls
// back to a default should do so only when the optional is empty.
KTWS_MESSAGE(ComboLeg, KTWS_COMBO_LEG_FIELDS)

#define KTWS_DELTA_NEUTRAL_CONTRACT_FIELDS(X) \
  X(1, con_id, OptI32)                        \
  X(2, delta, OptF64)                         \
  X(3, price, OptF64)
KTWS_MESSAGE(DeltaNeutralContract, KTWS_DELTA_NEUTRAL_CONTRACT_FIELDS)

#define KTWS_CONTRACT_FIELDS(X)                             \
  X(1, con_id, OptI32)                                      \
  X(2, symbol, OptStr)                                      \
  X(3, sec_type, OptStr)                                    \
  X(4, last_trade_date_or_contract_month, OptStr)           \
  X(5, strike, OptF64)                                      \
  X(6, right, OptStr)                                       \
  X(7, multiplier, OptF64)                                  \
  X(8, exchange, OptStr)                                    \
  X(9, primary_exch, OptStr)                                \
  X(10, currency, OptStr)                                   \
  X(11, local_symbol, OptStr)                               \
  X(12, trading_class, OptStr)                              \
  X(13, sec_id_type, OptStr)                                \
  X(14, sec_id, OptStr)                                     \
  X(15, description, OptStr)                                \
  X(16, issuer_id, OptStr)                                  \
  X(17, delta_neutral_contract, Opt<DeltaNeutralContract>)  \
  X(18, include_expired, OptBool)                           \
  X(19, combo_legs_descrip, OptStr)                         \
  X(20, combo_legs, Rep<ComboLeg>)                          \
  X(21, last_trade_date, OptStr)
KTWS_MESSAGE(Contract, KTWS_CONTRACT_FIELDS)

#define KTWS_INELIGIBILITY_REASON_FIELDS(X) \
  X(1, id, OptStr)                          \
  X(2, description, OptStr)
KTWS_MESSAGE(IneligibilityReason, KTWS_INELIGIBILITY_REASON_FIELDS)

#define KTWS_CONTRACT_DETAILS_FIELDS(X)                          \
  X(1, market_name, OptStr)                                      \
  X(2, min_tick, OptStr)                                         \
  X(3, order_types, OptStr)                                      \
  X(4, valid_exchanges, OptStr)                                  \
  X(5, price_magnifier, OptI32)                                  \
  X(6, under_con_id, OptI32)                                     \
  X(7, long_name, OptStr)                                        \
  X(8, contract_month, OptStr)                                   \
  X(9, industry, OptStr)                                         \
  X(10, category, OptStr)                                        \
  X(11, subcategory, OptStr)                                     \
  X(12, time_zone_id, OptStr)                                    \
  X(13, trading_hours, OptStr)                                   \
  X(14, liquid_hours, OptStr)                                    \
  X(15, ev_rule, OptStr)                                         \
  X(16, ev_multiplier, OptF64)                                   \
  X(17, sec_id_list, StringMap)                                  \
  X(18, agg_group, OptI32)                                       \
  X(19, under_symbol, OptStr)                                    \
  X(20, under_sec_type, OptStr)                                  \
  X(21, market_rule_ids, OptStr)                                 \
  X(22, real_expiration_date, OptStr)                            \
  X(23, stock_type, OptStr)                                      \
  X(24, min_size, OptStr)                                        \
  X(25, size_increment, OptStr)                                  \
  X(26, suggested_size_increment, OptStr)                        \
  X(27, fund_name, OptStr)                                       \
  X(28, fund_family, OptStr)                                     \
  X(29, fund_type, OptStr)                                       \
  X(30, fund_front_load, OptStr)                                 \
  X(31, fund_back_load, OptStr)                                  \
  X(32, fund_back_load_time_interval, OptStr)                    \
  X(33, fund_management_fee, OptStr)                             \
  X(34, fund_closed, OptBool)                                    \
  X(35, fund_closed_for_new_investors, OptBool)                  \
  X(36, fund_closed_for_new_money, OptBool)                      \
  X(37, fund_notify_amount, OptStr)                              \
  X(38, fund_minimum_initial_purchase, OptStr)                   \
  X(39, fund_minimum_subsequent_purchase, OptStr)                \
  X(40, fund_blue_sky_states, OptStr)                            \
  X(41, fund_blue_sky_territories, OptStr)                       \
  X(42, fund_distribution_policy_indicator, OptStr)              \
  X(43, fund_asset_type, OptStr)                                 \
  X(44, cusip, OptStr)                                           \
  X(45, issue_date, OptStr)                                      \
  X(46, ratings, OptStr)                                         \
  X(47, bond_type, OptStr)                                       \
  X(48, coupon, OptF64)                                          \
  X(49, coupon_type, OptStr)                                     \
  X(50, convertible, OptBool)                                    \
  X(51, callable, OptBool)                                       \
  X(52, puttable, OptBool)                                       \
  X(53, desc_append, OptStr)                                     \
  X(54, next_option_date, OptStr)                                \
  X(55, next_option_type, OptStr)                                \
  X(56, next_option_partial, OptBool)                            \
  X(57, bond_notes, OptStr)                                      \
  X(58, ineligibility_reason_list, Rep<IneligibilityReason>)     \
  X(59, event_contract1, OptStr)                                 \
  X(60, event_contract_description1, OptStr)                     \
  X(61, event_contract_description2, OptStr)                     \
  X(62, min_algo_size, OptStr)                                   \
  X(63, last_price_precision, OptStr)                            \
  X(64, last_size_precision, OptStr)                             \
  X(65, settlement_method, OptStr)
KTWS_MESSAGE(ContractDetails, KTWS_CONTRACT_DETAILS_FIELDS)

// ---------------------------------------------------------------- Order and its parts

#define KTWS_ORDER_CONDITION_FIELDS(X)    \
  X(1, type, OptI32)                      \
  X(2, is_conjunction_connection, OptBool) \
  X(3, is_more, OptBool)                  \
  X(4, con_id, OptI32)                    \
  X(5, exchange, OptStr)                  \
  X(6, symbol, OptStr)                    \
  X(7, sec_type, OptStr)                  \
  X(8, percent, OptI32)                   \
  X(9, change_percent, OptF64)            \
  X(10, price, OptF64)                    \
  X(11, trigger_method, OptI32)           \
  X(12, time, OptStr)                     \
  X(13, volume, OptI32)
KTWS_MESSAGE(OrderCondition, KTWS_ORDER_CONDITION_FIELDS)

#define KTWS_SOFT_DOLLAR_TIER_FIELDS(X) \
  X(1, name, OptStr)                    \
  X(2, value, OptStr)                   \
  X(3, display_name, OptStr)
KTWS_MESSAGE(SoftDollarTier, KTWS_SOFT_DOLLAR_TIER_FIELDS)

#define KTWS_ORDER_FIELDS(X)                              \
  X(1, client_id, OptI32)                                 \
  X(2, order_id, OptI32)                                  \
  X(3, perm_id, OptI64)                                   \
  X(4, parent_id, OptI32)                                 \
  X(5, action, OptStr)                                    \
  X(6, total_quantity, OptStr)                            \
  X(7, display_size, OptI32)                              \
  X(8, order_type, OptStr)                                \
  X(9, lmt_price, OptF64)                                 \
  X(10, aux_price, OptF64)                                \
  X(11, tif, OptStr)                                      \
  X(12, account, OptStr)                                  \
  X(13, settling_firm, OptStr)                            \
  X(14, clearing_account, OptStr)                         \
  X(15, clearing_intent, OptStr)                          \
  X(16, all_or_none, OptBool)                             \
  X(17, block_order, OptBool)                             \
  X(18, hidden, OptBool)                                  \
  X(19, outside_rth, OptBool)                             \
  X(20, sweep_to_fill, OptBool)                           \
  X(21, percent_offset, OptF64)                           \
  X(22, trailing_percent, OptF64)                         \
  X(23, trail_stop_price, OptF64)                         \
  X(24, min_qty, OptI32)                                  \
  X(25, good_after_time, OptStr)                          \
  X(26, good_till_date, OptStr)                           \
  X(27, oca_group, OptStr)                                \
  X(28, order_ref, OptStr)                                \
  X(29, rule80_a, OptStr)                                 \
  X(30, oca_type, OptI32)                                 \
  X(31, trigger_method, OptI32)                           \
  X(32, active_start_time, OptStr)                        \
  X(33, active_stop_time, OptStr)                         \
  X(34, fa_group, OptStr)                                 \
  X(35, fa_method, OptStr)                                \
  X(36, fa_percentage, OptStr)                            \
  X(37, volatility, OptF64)                               \
  X(38, volatility_type, OptI32)                          \
  X(39, continuous_update, OptBool)                       \
  X(40, reference_price_type, OptI32)                     \
  X(41, delta_neutral_order_type, OptStr)                 \
  X(42, delta_neutral_aux_price, OptF64)                  \
  X(43, delta_neutral_con_id, OptI32)                     \
  X(44, delta_neutral_open_close, OptStr)                 \
  X(45, delta_neutral_short_sale, OptBool)                \
  X(46, delta_neutral_short_sale_slot, OptI32)            \
  X(47, delta_neutral_designated_location, OptStr)        \
  X(48, scale_init_level_size, OptI32)                    \
  X(49, scale_subs_level_size, OptI32)                    \
  X(50, scale_price_increment, OptF64)                    \
  X(51, scale_price_adjust_value, OptF64)                 \
  X(52, scale_price_adjust_interval, OptI32)              \
  X(53, scale_profit_offset, OptF64)                      \
  X(54, scale_auto_reset, OptBool)                        \
  X(55, scale_init_position, OptI32)                      \
  X(56, scale_init_fill_qty, OptI32)                      \
  X(57, scale_random_percent, OptBool)                    \
  X(58, scale_table, OptStr)                              \
  X(59, hedge_type, OptStr)                               \
  X(60, hedge_param, OptStr)                              \
  X(61, algo_strategy, OptStr)                            \
  X(62, algo_params, StringMap)                           \
  X(63, algo_id, OptStr)                                  \
  X(64, smart_combo_routing_params, StringMap)            \
  X(65, what_if, OptBool)                                 \
  X(66, transmit, OptBool)                                \
  X(67, override_percentage_constraints, OptBool)         \
  X(68, open_close, OptStr)                               \
  X(69, origin, OptI32)                                   \
  X(70, short_sale_slot, OptI32)                          \
  X(71, designated_location, OptStr)                      \
  X(72, exempt_code, OptI32)                              \
  X(73, delta_neutral_settling_firm, OptStr)              \
  X(74, delta_neutral_clearing_account, OptStr)           \
  X(75, delta_neutral_clearing_intent, OptStr)            \
  X(76, discretionary_amt, OptF64)                        \
  X(77, opt_out_smart_routing, OptBool)                   \
  X(78, starting_price, OptF64)                           \
  X(79, stock_ref_price, OptF64)                          \
  X(80, delta, OptF64)                                    \
  X(81, stock_range_lower, OptF64)                        \
  X(82, stock_range_upper, OptF64)                        \
  X(83, not_held, OptBool)                                \
  X(84, order_misc_options, StringMap)                    \
  X(85, solicited, OptBool)                               \
  X(86, randomize_size, OptBool)                          \
  X(87, randomize_price, OptBool)                         \
  X(88, reference_contract_id, OptI32)                    \
  X(89, pegged_change_amount, OptF64)                     \
  X(90, is_pegged_change_amount_decrease, OptBool)        \
  X(91, reference_change_amount, OptF64)                  \
  X(92, reference_exchange_id, OptStr)                    \
  X(93, adjusted_order_type, OptStr)                      \
  X(94, trigger_price, OptF64)                            \
  X(95, adjusted_stop_price, OptF64)                      \
  X(96, adjusted_stop_limit_price, OptF64)                \
  X(97, adjusted_trailing_amount, OptF64)                 \
  X(98, adjustable_trailing_unit, OptI32)                 \
  X(99, lmt_price_offset, OptF64)                         \
  X(100, conditions, Rep<OrderCondition>)                 \
  X(101, conditions_cancel_order, OptBool)                \
  X(102, conditions_ignore_rth, OptBool)                  \
  X(103, model_code, OptStr)                              \
  X(104, ext_operator, OptStr)                            \
  X(105, soft_dollar_tier, Opt<SoftDollarTier>)           \
  X(106, cash_qty, OptF64)                                \
  X(107, mifid2_decision_maker, OptStr)                   \
  X(108, mifid2_decision_algo, OptStr)                    \
  X(109, mifid2_execution_trader, OptStr)                 \
  X(110, mifid2_execution_algo, OptStr)                   \
  X(111, dont_use_auto_price_for_hedge, OptBool)          \
  X(112, is_oms_container, OptBool)                       \
  X(113, discretionary_up_to_limit_price, OptBool)        \
  X(114, auto_cancel_date, OptStr)                        \
  X(115, filled_quantity, OptStr)                         \
  X(116, ref_futures_con_id, OptI32)                      \
  X(117, auto_cancel_parent, OptBool)                     \
  X(118, shareholder, OptStr)                             \
  X(119, imbalance_only, OptBool)                         \
  X(120, route_marketable_to_bbo, OptI32)                 \
  X(121, parent_perm_id, OptI64)                          \
  X(122, use_price_mgmt_algo, OptI32)                     \
  X(123, duration, OptI32)                                \
  X(124, post_to_ats, OptI32)                             \
  X(125, advanced_error_override, OptStr)                 \
  X(126, manual_order_time, OptStr)                       \
  X(127, min_trade_qty, OptI32)                           \
  X(128, min_compete_size, OptI32)                        \
  X(129, compete_against_best_offset, OptF64)             \
  X(130, mid_offset_at_whole, OptF64)                     \
  X(131, mid_offset_at_half, OptF64)                      \
  X(132, customer_account, OptStr)                        \
  X(133, professional_customer, OptBool)                  \
  X(134, bond_accrued_interest, OptStr)                   \
  X(135, include_overnight, OptBool)                      \
  X(136, manual_order_indicator, OptI32)                  \
  X(137, submitter, OptStr)                               \
  X(138, deactivate, OptBool)                             \
  X(139, post_only, OptBool)                              \
  X(140, allow_pre_open, OptBool)                         \
  X(141, ignore_open_auction, OptBool)                    \
  X(142, seek_price_improvement, OptI32)                  \
  X(143, what_if_type, OptI32)                            \
  X(144, hedge_max_size, OptI32)
KTWS_MESSAGE(Order, KTWS_ORDER_FIELDS)

// ---------------------------------------------------------------- Order responses

#define KTWS_ORDER_ALLOCATION_FIELDS(X) \
  X(1, account, OptStr)                 \
  X(2, position, OptStr)                \
  X(3, position_desired, OptStr)        \
  X(4, position_after, OptStr)          \
  X(5, desired_alloc_qty, OptStr)       \
  X(6, allowed_alloc_qty, OptStr)       \
  X(7, is_monetary, OptBool)
KTWS_MESSAGE(OrderAllocation, KTWS_ORDER_ALLOCATION_FIELDS)

#define KTWS_ORDER_STATE_FIELDS(X)                     \
  X(1, status, OptStr)                                 \
  X(2, init_margin_before, OptF64)                     \
  X(3, maint_margin_before, OptF64)                    \
  X(4, equity_with_loan_before, OptF64)                \
  X(5, init_margin_change, OptF64)                     \
  X(6, maint_margin_change, OptF64)                    \
  X(7, equity_with_loan_change, OptF64)                \
  X(8, init_margin_after, OptF64)                      \
  X(9, maint_margin_after, OptF64)                     \
  X(10, equity_with_loan_after, OptF64)                \
  X(11, commission_and_fees, OptF64)                   \
  X(12, min_commission_and_fees, OptF64)               \
  X(13, max_commission_and_fees, OptF64)               \
  X(14, commission_and_fees_currency, OptStr)          \
  X(15, margin_currency, OptStr)                       \
  X(16, init_margin_before_outside_rth, OptF64)        \
  X(17, maint_margin_before_outside_rth, OptF64)       \
  X(18, equity_with_loan_before_outside_rth, OptF64)   \
  X(19, init_margin_change_outside_rth, OptF64)        \
  X(20, maint_margin_change_outside_rth, OptF64)       \
  X(21, equity_with_loan_change_outside_rth, OptF64)   \
  X(22, init_margin_after_outside_rth, OptF64)         \
  X(23, maint_margin_after_outside_rth, OptF64)        \
  X(24, equity_with_loan_after_outside_rth, OptF64)    \
  X(25, suggested_size, OptStr)                        \
  X(26, reject_reason, OptStr)                         \
  X(27, order_allocations, Rep<OrderAllocation>)       \
  X(28, warning_text, OptStr)                          \
  X(29, completed_time, OptStr)                        \
  X(30, completed_status, OptStr)
KTWS_MESSAGE(OrderState, KTWS_ORDER_STATE_FIELDS)

#define KTWS_EXECUTION_FIELDS(X)               \
  X(1, order_id, OptI32)                       \
  X(2, exec_id, OptStr)                        \
  X(3, time, OptStr)                           \
  X(4, acct_number, OptStr)                    \
  X(5, exchange, OptStr)                       \
  X(6, side, OptStr)                           \
  X(7, shares, OptStr)                         \
  X(8, price, OptF64)                          \
  X(9, perm_id, OptI64)                        \
  X(10, client_id, OptI32)                     \
  X(11, is_liquidation, OptBool)               \
  X(12, cum_qty, OptStr)                       \
  X(13, avg_price, OptF64)                     \
  X(14, order_ref, OptStr)                     \
  X(15, ev_rule, OptStr)                       \
  X(16, ev_multiplier, OptF64)                 \
  X(17, model_code, OptStr)                    \
  X(18, last_liquidity, OptI32)                \
  X(19, is_price_revision_pending, OptBool)    \
  X(20, submitter, OptStr)                     \
  X(21, opt_exercise_or_lapse_type, OptI32)
KTWS_MESSAGE(Execution, KTWS_EXECUTION_FIELDS)

#define KTWS_ORDER_STATUS_FIELDS(X) \
  X(1, order_id, OptI32)            \
  X(2, status, OptStr)              \
  X(3, filled, OptStr)              \
  X(4, remaining, OptStr)           \
  X(5, avg_fill_price, OptF64)      \
  X(6, perm_id, OptI64)             \
  X(7, parent_id, OptI32)           \
  X(8, last_fill_price, OptF64)     \
  X(9, client_id, OptI32)           \
  X(10, why_held, OptStr)           \
  X(11, mkt_cap_price, OptF64)
KTWS_MESSAGE(OrderStatus, KTWS_ORDER_STATUS_FIELDS)

#define KTWS_OPEN_ORDER_FIELDS(X)  \
  X(1, order_id, OptI32)           \
  X(2, contract, Opt<Contract>)    \
  X(3, order, Opt<Order>)          \
  X(4, order_state, Opt<OrderState>)
KTWS_MESSAGE(OpenOrder, KTWS_OPEN_ORDER_FIELDS)

#define KTWS_COMPLETED_ORDER_FIELDS(X) \
  X(1, contract, Opt<Contract>)        \
  X(2, order, Opt<Order>)              \
  X(3, order_state, Opt<OrderState>)
KTWS_MESSAGE(CompletedOrder, KTWS_COMPLETED_ORDER_FIELDS)

#define KTWS_EXECUTION_DETAILS_FIELDS(X) \
  X(1, req_id, OptI32)                   \
  X(2, contract, Opt<Contract>)          \
  X(3, execution, Opt<Execution>)
KTWS_MESSAGE(ExecutionDetails, KTWS_EXECUTION_DETAILS_FIELDS)

// ---------------------------------------------------------------- Routing envelopes and session messages

#define KTWS_PROTO_ID_ENVELOPE_FIELDS(X) X(1, id, OptI32)
KTWS_MESSAGE(ProtoIdEnvelope, KTWS_PROTO_ID_ENVELOPE_FIELDS)

#define KTWS_EXECUTION_MINIMAL_FIELDS(X) \
  X(1, order_id, OptI32)                 \
  X(2, exec_id, OptStr)
KTWS_MESSAGE(ExecutionMinimal, KTWS_EXECUTION_MINIMAL_FIELDS)

#define KTWS_EXECUTION_DETAILS_MINIMAL_FIELDS(X) X(3, execution, Opt<ExecutionMinimal>)
KTWS_MESSAGE(ExecutionDetailsMinimal, KTWS_EXECUTION_DETAILS_MINIMAL_FIELDS)

#define KTWS_CURRENT_TIME_FIELDS(X) X(1, current_time, OptI64)
KTWS_MESSAGE(CurrentTime, KTWS_CURRENT_TIME_FIELDS)

#define KTWS_NEXT_VALID_ID_FIELDS(X) X(1, order_id, OptI32)
KTWS_MESSAGE(NextValidId, KTWS_NEXT_VALID_ID_FIELDS)

#define KTWS_ERROR_MESSAGE_FIELDS(X)        \
  X(1, id, OptI32)                          \
  X(2, error_time, OptI64)                  \
  X(3, error_code, OptI32)                  \
  X(4, error_msg, OptStr)                   \
  X(5, advanced_order_reject_json, OptStr)
KTWS_MESSAGE(ErrorMessage, KTWS_ERROR_MESSAGE_FIELDS)

#define KTWS_MANAGED_ACCOUNTS_FIELDS(X) X(1, accounts_list, OptStr)
KTWS_MESSAGE(ManagedAccounts, KTWS_MANAGED_ACCOUNTS_FIELDS)

#define KTWS_COMMISSION_AND_FEES_REPORT_FIELDS(X) \
  X(1, exec_id, OptStr)                           \
  X(2, commission_and_fees, OptF64)               \
  X(3, currency, OptStr)                          \
  X(4, realized_pnl, OptF64)                      \
  X(5, bond_yield, OptF64)                        \
  X(6, yield_redemption_date, OptStr)
KTWS_MESSAGE(CommissionAndFeesReport, KTWS_COMMISSION_AND_FEES_REPORT_FIELDS)

// ---------------------------------------------------------------- Market data, account and positions

#define KTWS_TICK_PRICE_FIELDS(X) \
  X(1, req_id, OptI32)            \
  X(2, tick_type, OptI32)         \
  X(3, price, OptF64)             \
  X(4, size, OptStr)              \
  X(5, attr_mask, OptI32)
KTWS_MESSAGE(TickPrice, KTWS_TICK_PRICE_FIELDS)

#define KTWS_TICK_SIZE_FIELDS(X) \
  X(1, req_id, OptI32)           \
  X(2, tick_type, OptI32)        \
  X(3, size, OptStr)
KTWS_MESSAGE(TickSize, KTWS_TICK_SIZE_FIELDS)

#define KTWS_TICK_STRING_FIELDS(X) \
  X(1, req_id, OptI32)             \
  X(2, tick_type, OptI32)          \
  X(3, value, OptStr)
KTWS_MESSAGE(TickString, KTWS_TICK_STRING_FIELDS)

#define KTWS_TICK_GENERIC_FIELDS(X) \
  X(1, req_id, OptI32)              \
  X(2, tick_type, OptI32)           \
  X(3, value, OptF64)
KTWS_MESSAGE(TickGeneric, KTWS_TICK_GENERIC_FIELDS)

#define KTWS_TICK_OPTION_COMPUTATION_FIELDS(X) \
  X(1, req_id, OptI32)                         \
  X(2, tick_type, OptI32)                      \
  X(3, tick_attrib, OptI32)                    \
  X(4, implied_vol, OptF64)                    \
  X(5, delta, OptF64)                          \
  X(6, opt_price, OptF64)                      \
  X(7, pv_dividend, OptF64)                    \
  X(8, gamma, OptF64)                          \
  X(9, vega, OptF64)                           \
  X(10, theta, OptF64)                         \
  X(11, und_price, OptF64)
KTWS_MESSAGE(TickOptionComputation, KTWS_TICK_OPTION_COMPUTATION_FIELDS)

#define KTWS_TICK_REQ_PARAMS_FIELDS(X)  \
  X(1, req_id, OptI32)                  \
  X(2, min_tick, OptStr)                \
  X(3, bbo_exchange, OptStr)            \
  X(4, snapshot_permissions, OptI32)    \
  X(5, last_price_precision, OptStr)    \
  X(6, last_size_precision, OptStr)
KTWS_MESSAGE(TickReqParams, KTWS_TICK_REQ_PARAMS_FIELDS)

#define KTWS_MARKET_DATA_TYPE_FIELDS(X) \
  X(1, req_id, OptI32)                  \
  X(2, market_data_type, OptI32)
KTWS_MESSAGE(MarketDataType, KTWS_MARKET_DATA_TYPE_FIELDS)

#define KTWS_ACCOUNT_VALUE_FIELDS(X) \
  X(1, key, OptStr)                  \
  X(2, value, OptStr)                \
  X(3, currency, OptStr)             \
  X(4, account_name, OptStr)
KTWS_MESSAGE(AccountValue, KTWS_ACCOUNT_VALUE_FIELDS)

#define KTWS_PORTFOLIO_VALUE_FIELDS(X) \
  X(1, contract, Opt<Contract>)        \
  X(2, position, OptStr)               \
  X(3, market_price, OptF64)           \
  X(4, market_value, OptF64)           \
  X(5, average_cost, OptF64)           \
  X(6, unrealized_pnl, OptF64)         \
  X(7, realized_pnl, OptF64)           \
  X(8, account_name, OptStr)
KTWS_MESSAGE(PortfolioValue, KTWS_PORTFOLIO_VALUE_FIELDS)

#define KTWS_ACCOUNT_UPDATE_TIME_FIELDS(X) X(1, time_stamp, OptStr)
KTWS_MESSAGE(AccountUpdateTime, KTWS_ACCOUNT_UPDATE_TIME_FIELDS)

#define KTWS_ACCOUNT_UPDATE_MULTI_FIELDS(X) \
  X(1, req_id, OptI32)                      \
  X(2, account, OptStr)                     \
  X(3, model_code, OptStr)                  \
  X(4, key, OptStr)                         \
  X(5, value, OptStr)                       \
  X(6, currency, OptStr)
KTWS_MESSAGE(AccountUpdateMulti, KTWS_ACCOUNT_UPDATE_MULTI_FIELDS)

#define KTWS_POSITION_MULTI_FIELDS(X) \
  X(1, req_id, OptI32)                \
  X(2, account, OptStr)               \
  X(3, contract, Opt<Contract>)       \
  X(4, position, OptStr)              \
  X(5, avg_cost, OptF64)              \
  X(6, model_code, OptStr)
KTWS_MESSAGE(PositionMulti, KTWS_POSITION_MULTI_FIELDS)

#define KTWS_CONTRACT_DATA_FIELDS(X)          \
  X(1, req_id, OptI32)                        \
  X(2, contract, Opt<Contract>)               \
  X(3, contract_details, Opt<ContractDetails>)
KTWS_MESSAGE(ContractData, KTWS_CONTRACT_DATA_FIELDS)

// ---------------------------------------------------------------- Request bodies (encoded only)

// A request whose body is one number in field 1.
#define KTWS_ID_ONLY_FIELDS(X) X(1, value, OptI32)
KTWS_MESSAGE(IdOnlyRequest, KTWS_ID_ONLY_FIELDS)

#define KTWS_START_API_REQUEST_FIELDS(X) \
  X(1, client_id, OptI32)                \
  X(2, optional_capabilities, OptStr)
KTWS_MESSAGE(StartApiRequest, KTWS_START_API_REQUEST_FIELDS)

#define KTWS_POSITIONS_MULTI_REQUEST_FIELDS(X) \
  X(1, req_id, OptI32)                         \
  X(2, account, OptStr)                        \
  X(3, model_code, OptStr)
KTWS_MESSAGE(PositionsMultiRequest, KTWS_POSITIONS_MULTI_REQUEST_FIELDS)

#define KTWS_ACCOUNT_DATA_REQUEST_FIELDS(X) \
  X(1, subscribe, OptBool)                  \
  X(2, account, OptStr)
KTWS_MESSAGE(AccountDataRequest, KTWS_ACCOUNT_DATA_REQUEST_FIELDS)

#define KTWS_ACCOUNT_UPDATES_MULTI_REQUEST_FIELDS(X) \
  X(1, req_id, OptI32)                               \
  X(2, account, OptStr)                              \
  X(3, model_code, OptStr)                           \
  X(4, ledger_and_nlv, OptBool)
KTWS_MESSAGE(AccountUpdatesMultiRequest, KTWS_ACCOUNT_UPDATES_MULTI_REQUEST_FIELDS)

#define KTWS_COMPLETED_ORDERS_REQUEST_FIELDS(X) X(1, api_only, OptBool)
KTWS_MESSAGE(CompletedOrdersRequest, KTWS_COMPLETED_ORDERS_REQUEST_FIELDS)

#define KTWS_CONTRACT_DATA_REQUEST_FIELDS(X) \
  X(1, req_id, OptI32)                       \
  X(2, contract, Opt<Contract>)
KTWS_MESSAGE(ContractDataRequest, KTWS_CONTRACT_DATA_REQUEST_FIELDS)

#define KTWS_MARKET_DATA_REQUEST_FIELDS(X) \
  X(1, req_id, OptI32)                     \
  X(2, contract, Opt<Contract>)            \
  X(3, generic_tick_list, OptStr)          \
  X(4, snapshot, OptBool)                  \
  X(5, regulatory_snapshot, OptBool)       \
  X(6, market_data_options, StringMap)
KTWS_MESSAGE(MarketDataRequest, KTWS_MARKET_DATA_REQUEST_FIELDS)

#define KTWS_EXECUTION_FILTER_FIELDS(X) \
  X(1, client_id, OptI32)               \
  X(2, acct_code, OptStr)               \
  X(3, time, OptStr)                    \
  X(4, symbol, OptStr)                  \
  X(5, sec_type, OptStr)                \
  X(6, exchange, OptStr)                \
  X(7, side, OptStr)                    \
  X(8, last_n_days, OptI32)             \
  X(9, specific_dates, PackedI32)
KTWS_MESSAGE(ExecutionFilter, KTWS_EXECUTION_FILTER_FIELDS)
using ExecutionFilterMessage = ExecutionFilter;

// Types named in a table are looked up only where KTWS_MESSAGE expands it, so ExecutionFilter has
// to be complete by then, not at this define. Every row but the last ends in a backslash with
// nothing after it, and a line added at the end needs one on the row before. A double-slash
// comment between rows would swallow the rest of the table, because continued lines are joined
// before comments are removed; a note on a row must use the slash-star form.
#define KTWS_EXECUTIONS_REQUEST_FIELDS(X) \
  X(1, req_id, OptI32)                    \
  X(2, filter, Opt<ExecutionFilter>)
// The filter can be absent, or present with nothing set, and these are different requests. In
// protobuf encoding req_id 7 alone is the bytes 08 07, while adding an empty filter gives 08 07 12
// 00: the tag of field 2 followed by length zero. ExecutionFilterMessage is an alias of
// ExecutionFilter, so a value built under either name can be assigned to filter without
// conversion. The generated for_each_field visits req_id and then filter as one optional; it does
// not enter the filter, so a visitor that needs those nine fields must call for_each_field on the
// contained value.
KTWS_MESSAGE(ExecutionsRequest, KTWS_EXECUTIONS_REQUEST_FIELDS)

// Field 4 of PlaceOrder; this client never fills it.
#define KTWS_PLACE_ORDER_EXTRA_FIELDS(X) \
  X(1, number1, OptI32)                  \
  X(2, text2, OptStr)                    \
  X(3, number3, OptI32)                  \
  X(4, text4, OptStr)
KTWS_MESSAGE(PlaceOrderExtra, KTWS_PLACE_ORDER_EXTRA_FIELDS)

#define KTWS_PLACE_ORDER_REQUEST_FIELDS(X) \
  X(1, order_id, OptI32)                   \
  X(2, contract, Opt<Contract>)            \
  X(3, order, Opt<Order>)                  \
  X(4, extra, Opt<PlaceOrderExtra>)
KTWS_MESSAGE(PlaceOrderRequest, KTWS_PLACE_ORDER_REQUEST_FIELDS)

#define KTWS_ORDER_CANCEL_FIELDS(X)          \
  X(1, manual_order_cancel_time, OptStr)     \
  X(2, text2, OptStr)                        \
  X(3, number3, OptI32)
KTWS_MESSAGE(OrderCancel, KTWS_ORDER_CANCEL_FIELDS)
using CancelDetailsMessage = OrderCancel;

// The order number sits at the top level and the cancel details in a nested message, so an order
// can be named without any details. The nesting gives manual_order_cancel_time three distinct
// absent or empty states: no order_cancel at all, an order_cancel without the time, and one whose
// time is present but empty. Code that fills the time must first create order_cancel, for example
// with emplace(), because dereferencing an empty optional is undefined behaviour. Calling
// emplace() again replaces the details with fresh ones and loses any field set before.
#define KTWS_CANCEL_ORDER_REQUEST_FIELDS(X) \
  X(1, order_id, OptI32)                    \
  X(2, order_cancel, Opt<OrderCancel>)
// A default CancelOrderRequest has no order_id, and nothing in the struct demands one, so the
// caller must set it before the request is encoded. Setting it to 0 is not the same as leaving it
// out, since the optional then holds a value. With order_id 12 and no details, the protobuf
// encoding is the two bytes 08 0C: the tag for field 1 as a varint, then 12. CancelDetailsMessage
// names the same type as OrderCancel, so such a value fits order_cancel directly.
KTWS_MESSAGE(CancelOrderRequest, KTWS_CANCEL_ORDER_REQUEST_FIELDS)

}  // namespace kestrova::tws::proto
