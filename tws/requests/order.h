/*
 * Carries one order from a caller's description to a record that the encoder can turn into a
 * protobuf message. The caller fills an OrderTicket; validate_order takes it by value and yields
 * either a TwsOrder or the first broken rule, and build_order_checked does the same with the
 * failure as a TwsError. The record holds domain types: enums, small number wrappers and a variant
 * for conditions, with std::optional for values that may be absent. All of these are plain data,
 * so a record changed after validation is not checked again by its own type. The executions filter
 * stands apart from this path.
 */
#pragma once
// The order record, its value sets, the caller's order description (OrderTicket) with its
// validation, and the filter of the executions request.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tws/codec/errors.h"

namespace kestrova::tws {

// ---- value sets ----

enum class OrderAction { BUY, SELL, SSHORT, SLONG };
// The encoder sends the text from time_in_force_name, so the position of a value in this list does
// not reach the wire.
enum class TimeInForce { DAY, GTC, IOC, GTD, OPG, FOK, DTC, AUC };
// Optional in the record, since none of the nine values stands for "not given". The encoder sends
// the name from rule80a_name and leaves the field out when the optional is empty.
enum class Rule80A { I, A, W, J, U, M, K, Y, N };
// The numbers are wire values: the encoder casts the enum straight to an integer, so renumbering
// changes what is sent. There is no entry for 0; an unset type is an empty optional in the record.
// The same holds for ReferencePriceType.
enum class VolatilityType { Daily = 1, Annual = 2 };
enum class ReferencePriceType { One = 1, Two = 2 };
enum class OrderOpenClose { Open, Close };
// Customer is left out of the message and Firm goes out as 1.
enum class OrderOrigin { Customer = 0, Firm = 1 };

// 0, 1, 2 or 3.
struct OcaType {
  // The wrapper keeps this number from being mixed up with other integers but does not check it:
  // OcaType{9} compiles and holds 9. The encoder leaves 0 out.
  std::int32_t value = 0;
  bool operator==(const OcaType&) const = default;
};
// 0, 1, 2, 3, 4, 7 or 8; any other number reads as 0.
struct TriggerMethod {
  std::int32_t value = 0;
  // The way in for numbers read from the wire: 5 and 6 come back as 0, while 7 and 8 stay. Setting
  // value directly skips this mapping.
  static TriggerMethod from_wire(std::int32_t number);
  bool operator==(const TriggerMethod&) const = default;
};
// 0, 1 or 2.
struct ShortSaleSlot {
  std::int32_t value = 0;
  bool operator==(const ShortSaleSlot&) const = default;
};

// These names are what the encoder writes into the action, tif and rule80_a fields, so a changed
// name changes the message.
std::string_view order_action_name(OrderAction action);
std::string_view time_in_force_name(TimeInForce tif);
std::string_view rule80a_name(Rule80A rule);

// "BUY", "SELL", "SSHORT", "SLONG" (exact); any other text is a Parse error ("unknown OrderAction").
std::expected<OrderAction, TwsError> parse_order_action(std::string_view text);
// The eight names map to their values; any other text gives DAY.
TimeInForce parse_time_in_force(std::string_view text);

struct TagValue {
  // Pairs live in vectors, so their order and repeated tags survive in the record. The encoder
  // turns them into a map, where the last value of a tag wins: (a, 1) followed by (a, 2) is sent
  // as a = 2.
  std::string tag;
  std::string value;
  bool operator==(const TagValue&) const = default;
};

struct SoftDollarTier {
  // One filled text is enough for the encoder to send the tier, without the texts that are empty.
  // With all three empty the message has no tier.
  std::string name;
  std::string value;
  std::string display_name;
  bool operator==(const SoftDollarTier&) const = default;
};

// ---- order conditions ----

struct PriceCondition {
  // 0 counts as not set, here and in the other conditions with a con_id: the encoder then leaves
  // the field out.
  std::int32_t con_id = 0;
  std::string exchange;
  double price = 0;
  // Sent with every price condition, 0 included, whereas the order's own trigger_method is left
  // out at 0.
  TriggerMethod trigger_method;
  // True by default, unlike in the other conditions that have this flag, which start at false.
  // Code that replaces one kind of condition by another has to set it explicitly.
  bool is_more = true;
  bool is_conjunction_connection = true;
  bool operator==(const PriceCondition&) const = default;
};
struct TimeCondition {
  std::string time;
  bool is_more = false;
  bool is_conjunction_connection = true;
  bool operator==(const TimeCondition&) const = default;
};
struct MarginCondition {
  // An integer, so fractions of a percent cannot be held, and 0 is left out by the encoder.
  // PercentChangeCondition uses a double for its percentage.
  std::int32_t percent = 0;
  bool is_more = false;
  bool is_conjunction_connection = true;
  bool operator==(const MarginCondition&) const = default;
};
struct ExecutionCondition {
  std::string symbol;
  std::string sec_type;
  std::string exchange;
  // This condition has no is_more. Generic code that visits the variant can rely on
  // is_conjunction_connection in each alternative, but has to branch before it touches is_more.
  bool is_conjunction_connection = true;
  bool operator==(const ExecutionCondition&) const = default;
};
struct VolumeCondition {
  std::int32_t con_id = 0;
  std::string exchange;
  std::int32_t volume = 0;
  bool is_more = false;
  bool is_conjunction_connection = true;
  bool operator==(const VolumeCondition&) const = default;
};
struct PercentChangeCondition {
  std::int32_t con_id = 0;
  std::string exchange;
  double change_percent = 0;
  bool is_more = false;
  bool is_conjunction_connection = true;
  bool operator==(const PercentChangeCondition&) const = default;
};
// The default condition is a price condition with is_more and is_conjunction_connection true.
using TwsOrderCondition = std::variant<PriceCondition, TimeCondition, MarginCondition, ExecutionCondition,
                                       VolumeCondition, PercentChangeCondition>;

// ---- the order record ----

// One field per field of the protobuf Order (numbers in the comments), in domain types.
struct TwsOrder {
  // An empty std::optional means not set, which differs from a set 0. Plain fields have no such
  // state; the encoder drops an empty text and a false flag, and 0 in the plain integers it passes
  // through non_zero. Changing a field from one form to the other therefore changes what is sent.
  std::int32_t client_id = 0;                             // 1
  std::int32_t order_id = 0;                              // 2
  std::int64_t perm_id = 0;                               // 3
  std::int32_t parent_id = 0;                             // 4
  OrderAction action = OrderAction::BUY;                  // 5
  // A double here but decimal text in the message; 0 is not sent. filled_quantity is treated the
  // same way.
  double total_quantity = 0;                              // 6
  // Starts as a set 0, not as empty, so a default record sends display_size 0. Only std::nullopt
  // leaves the field out. ref_futures_con_id starts and behaves the same way.
  std::optional<std::int32_t> display_size = 0;           // 7
  std::string order_type;                                 // 8
  std::optional<double> lmt_price;                        // 9
  std::optional<double> aux_price;                        // 10
  TimeInForce tif = TimeInForce::DAY;                     // 11
  std::string account;                                    // 12
  std::string settling_firm;                              // 13
  std::string clearing_account;                           // 14
  std::string clearing_intent;                            // 15
  bool all_or_none = false;                               // 16
  bool block_order = false;                               // 17
  bool hidden = false;                                    // 18
  bool outside_rth = false;                               // 19
  bool sweep_to_fill = false;                             // 20
  std::optional<double> percent_offset;                   // 21
  std::optional<double> trailing_percent;                 // 22
  std::optional<double> trail_stop_price;                 // 23
  std::optional<std::int32_t> min_qty;                    // 24
  std::string good_after_time;                            // 25
  std::string good_till_date;                             // 26
  std::string oca_group;                                  // 27
  std::string order_ref;                                  // 28
  std::optional<Rule80A> rule80_a;                        // 29
  OcaType oca_type;                                       // 30
  TriggerMethod trigger_method;                           // 31
  std::string active_start_time;                          // 32
  std::string active_stop_time;                           // 33
  std::string fa_group;                                   // 34
  std::string fa_method;                                  // 35
  std::string fa_percentage;                              // 36
  std::optional<double> volatility;                       // 37
  std::optional<VolatilityType> volatility_type;          // 38
  bool continuous_update = false;                         // 39
  std::optional<ReferencePriceType> reference_price_type; // 40
  std::string delta_neutral_order_type;                   // 41
  std::optional<double> delta_neutral_aux_price;          // 42
  std::int32_t delta_neutral_con_id = 0;                  // 43
  std::string delta_neutral_open_close;                   // 44
  bool delta_neutral_short_sale = false;                  // 45
  std::int32_t delta_neutral_short_sale_slot = 0;         // 46
  std::string delta_neutral_designated_location;          // 47
  std::optional<std::int32_t> scale_init_level_size;      // 48
  std::optional<std::int32_t> scale_subs_level_size;      // 49
  std::optional<double> scale_price_increment;            // 50
  std::optional<double> scale_price_adjust_value;         // 51
  std::optional<std::int32_t> scale_price_adjust_interval;// 52
  std::optional<double> scale_profit_offset;              // 53
  bool scale_auto_reset = false;                          // 54
  std::optional<std::int32_t> scale_init_position;        // 55
  std::optional<std::int32_t> scale_init_fill_qty;        // 56
  bool scale_random_percent = false;                      // 57
  std::string scale_table;                                // 58
  std::string hedge_type;                                 // 59
  std::string hedge_param;                                // 60
  std::string algo_strategy;                              // 61
  std::vector<TagValue> algo_params;                      // 62
  std::string algo_id;                                    // 63
  std::vector<TagValue> smart_combo_routing_params;       // 64
  bool what_if = false;                                   // 65
  // A default record starts with true, while an OrderTicket starts with false, so the two ways of
  // building an order do not begin alike.
  bool transmit = true;                                   // 66
  bool override_percentage_constraints = false;           // 67
  std::optional<OrderOpenClose> open_close;               // 68
  OrderOrigin origin = OrderOrigin::Customer;             // 69
  ShortSaleSlot short_sale_slot;                          // 70
  std::string designated_location;                        // 71
  // The encoder drops only 0, so the default of -1 does go out in the message.
  std::int32_t exempt_code = -1;                          // 72
  std::string delta_neutral_settling_firm;                // 73
  std::string delta_neutral_clearing_account;             // 74
  std::string delta_neutral_clearing_intent;              // 75
  double discretionary_amt = 0;                           // 76
  bool opt_out_smart_routing = false;                     // 77
  std::optional<double> starting_price;                   // 78
  std::optional<double> stock_ref_price;                  // 79
  std::optional<double> delta;                            // 80
  std::optional<double> stock_range_lower;                // 81
  std::optional<double> stock_range_upper;                // 82
  bool not_held = false;                                  // 83
  std::vector<TagValue> order_misc_options;               // 84
  bool solicited = false;                                 // 85
  bool randomize_size = false;                            // 86
  bool randomize_price = false;                           // 87
  std::int32_t reference_contract_id = 0;                 // 88
  std::optional<double> pegged_change_amount;             // 89
  bool is_pegged_change_amount_decrease = false;          // 90
  std::optional<double> reference_change_amount;          // 91
  std::string reference_exchange_id;                      // 92
  std::string adjusted_order_type;                        // 93
  std::optional<double> trigger_price;                    // 94
  std::optional<double> adjusted_stop_price;              // 95
  std::optional<double> adjusted_stop_limit_price;        // 96
  std::optional<double> adjusted_trailing_amount;         // 97
  std::int32_t adjustable_trailing_unit = 0;              // 98
  std::optional<double> lmt_price_offset;                 // 99
  // The encoder appends one message per entry in this order, and an empty vector gives an empty
  // list.
  std::vector<TwsOrderCondition> conditions;              // 100
  bool conditions_cancel_order = false;                   // 101
  bool conditions_ignore_rth = false;                     // 102
  std::string model_code;                                 // 103
  std::string ext_operator;                               // 104
  SoftDollarTier soft_dollar_tier;                        // 105
  std::optional<double> cash_qty;                         // 106
  std::string mifid2_decision_maker;                      // 107
  std::string mifid2_decision_algo;                       // 108
  std::string mifid2_execution_trader;                    // 109
  std::string mifid2_execution_algo;                      // 110
  bool dont_use_auto_price_for_hedge = false;             // 111
  bool is_oms_container = false;                          // 112
  bool discretionary_up_to_limit_price = false;           // 113
  std::string auto_cancel_date;                           // 114
  double filled_quantity = 0;                             // 115
  std::optional<std::int32_t> ref_futures_con_id = 0;     // 116
  bool auto_cancel_parent = false;                        // 117
  std::string shareholder;                                // 118
  bool imbalance_only = false;                            // 119
  // A flag here but a number in the message: true is written as 1 and false is left out.
  // use_price_mgmt_algo is handled likewise.
  bool route_marketable_to_bbo = false;                   // 120
  std::optional<std::int64_t> parent_perm_id;             // 121
  bool use_price_mgmt_algo = false;                       // 122
  std::optional<std::int32_t> duration;                   // 123
  std::optional<std::int32_t> post_to_ats;                // 124
  std::string advanced_error_override;                    // 125
  std::string manual_order_time;                          // 126
  std::optional<std::int32_t> min_trade_qty;              // 127
  std::optional<std::int32_t> min_compete_size;           // 128
  std::optional<double> compete_against_best_offset;      // 129
  std::optional<double> mid_offset_at_whole;              // 130
  std::optional<double> mid_offset_at_half;               // 131
  std::string customer_account;                           // 132
  bool professional_customer = false;                     // 133
  std::string bond_accrued_interest;                      // 134
  bool include_overnight = false;                         // 135
  std::optional<std::int32_t> manual_order_indicator;     // 136
  std::string submitter;                                  // 137
  bool deactivate = false;                                // 138
  std::optional<std::int32_t> hedge_max_size;             // 144
  // One price per combo leg of the contract the order is placed for (no Order field of its own).
  std::vector<std::optional<double>> leg_prices;
  // Compares every field, including order_id and leg_prices. A NaN in any of the doubles makes a
  // record unequal to its own copy, and an empty optional differs from one that holds 0.
  bool operator==(const TwsOrder&) const = default;
};

TwsOrder new_tws_order();

// ---- the caller's order description ----

// The 32 order kinds, in their fixed order; several share a wire text.
enum class OrderKind {
  // Position counts: the set of kinds that need a limit price goes by number, so a kind inserted
  // in the middle moves the later ones away from their bits. With MKT as 0, LMT is 1 and has bit
  // 0x2, and LMT_4 is 28 and has bit 0x10000000. MTL (10) is in the set, while TRAIL_LIMIT (5) and
  // MTL_2 (15) are not.
  MKT, LMT, STP, STP_LMT, TRAIL, TRAIL_LIMIT, MOC, LOC, MKT_2, LMT_2, MTL, MIT, LIT, MKT_PRT, STP_PRT, MTL_2,
  MIDPRICE, PEG_MKT, PEG_STK, PEG_MID, PEG_BENCH, PEG_BEST, REL, PASSV_REL, VOL, BOX_TOP, LMT_3, REL_2, LMT_4,
  MKT_3, REL_PLUS_LMT, REL_PLUS_MKT,
};
// As a text can belong to more than one kind, it cannot be turned back into its kind, and
// comparing names is no substitute for comparing kinds.
std::string_view order_kind_name(OrderKind kind);
// Kinds 1, 3, 7, 9, 10, 12, 26, 28 and 30 (bit set 0x5400168A).
bool order_kind_needs_limit_price(OrderKind kind);

// The time in force of a ticket. GTD carries its date.
struct TicketTimeInForce {
  // Not interchangeable with TimeInForce by a cast: GTX has no entry there, and the order differs.
  // FOK is 4 here, which is OPG there, where FOK is 5.
  enum class Kind { DAY, GTC, IOC, GTD, FOK, GTX, DTC, AUC, OPG };
  Kind kind = Kind::DAY;
  std::string gtd_date;
  // Sets the kind and its date in one step, so that neither is forgotten. The text is moved in
  // without a check of its form. A date left over on another kind still counts in the comparison
  // below.
  static TicketTimeInForce gtd(std::string date) { return {Kind::GTD, std::move(date)}; }
  bool operator==(const TicketTimeInForce&) const = default;
};
std::string_view ticket_time_in_force_name(const TicketTimeInForce& tif);

struct OrderTicket {
  // Action, quantity and order_type start empty, so a ticket in which they were never given can be
  // told from one that asks for BUY, 0 or MKT.
  std::optional<OrderAction> action;
  std::optional<double> quantity;
  std::optional<OrderKind> order_type;
  // Empty is not the same as 0 here: a combo may have a net limit price of exactly 0, which is a
  // price and not a missing one.
  std::optional<double> limit_price;
  std::optional<double> stop_price;
  std::optional<double> trailing_percent;
  std::optional<double> trail_stop_price;
  std::optional<double> trailing_amount;
  TicketTimeInForce time_in_force;
  // A second place for a date beside time_in_force.gtd_date; the record has just one
  // good_till_date.
  std::optional<std::string> good_till_date;
  std::optional<std::string> good_after_time;
  std::optional<std::string> account;
  std::optional<std::string> oca_group;
  std::optional<std::string> algo_strategy;
  std::optional<std::string> reference_exchange_id;
  std::optional<std::string> manual_order_time;
  std::optional<std::string> hedge_type;
  // oca_type and volatility_type are bare numbers here, where the record has OcaType and
  // VolatilityType. The ticket can therefore hold values those types do not list, such as a
  // volatility type of 3.
  std::optional<std::int32_t> oca_type;
  std::optional<double> volatility;
  std::optional<std::int32_t> volatility_type;
  std::optional<std::int32_t> parent_id;
  std::optional<std::int32_t> min_trade_qty;
  std::optional<std::int32_t> min_compete_size;
  std::optional<std::int32_t> reference_contract_id;
  std::optional<double> lmt_price_offset;
  std::optional<double> delta;
  std::optional<double> discretionary_amt;
  std::optional<double> compete_against_best_offset;
  std::optional<double> mid_offset_at_whole;
  std::optional<double> mid_offset_at_half;
  std::optional<double> stock_ref_price;
  std::optional<double> stock_range_lower;
  std::optional<double> stock_range_upper;
  std::optional<double> reference_change_amount;
  std::optional<double> pegged_change_amount;
  std::optional<double> cash_qty;
  std::optional<double> starting_price;
  std::vector<TwsOrderCondition> conditions;
  std::vector<TagValue> algo_params;
  std::vector<TagValue> smart_combo_routing_params;
  std::vector<std::optional<double>> leg_prices;
  bool outside_rth = false;
  bool hidden = false;
  bool transmit = false;
  bool what_if = false;
  bool sweep_to_fill = false;
  bool block_order = false;
  bool not_held = false;
  bool all_or_none = false;
  bool is_pegged_change_amount_decrease = false;
  // The ticket is for a combo (BAG) contract, whose net limit price may be zero or negative. Every
  // other order needs a limit price above 0.
  bool combo = false;
};

// The first rule a ticket breaks.
struct OrderValidationError {
  // Read the kind first: it decides which of the members below carry a meaning, and the others say
  // nothing about the error.
  enum class Kind {
    InvalidQuantity, InvalidPrice, MissingRequiredField, InvalidCombination, InvalidStopPrice,
    InvalidLimitPrice, InvalidBracketOrder, OutOfRange,
  };
  Kind kind = Kind::MissingRequiredField;
  std::string field;   // MissingRequiredField, OutOfRange
  std::string text;    // InvalidCombination, InvalidBracketOrder
  double value = 0;    // InvalidQuantity, InvalidPrice, OutOfRange; the stop or limit price
  double current = 0;  // InvalidStopPrice, InvalidLimitPrice: the current price
  double minimum = 0;  // OutOfRange
  double maximum = 0;  // OutOfRange
  std::string display() const;
  // Members that a kind does not use are compared too, so two errors of one kind differ if such a
  // member was filled in only one of them.
  bool operator==(const OrderValidationError&) const = default;
};

// A caller that is done with its ticket can move it in and save copying the texts and vectors. One
// error is reported at a time, so a ticket that breaks two rules shows the second only once the
// first is put right.
std::expected<TwsOrder, OrderValidationError> validate_order(OrderTicket ticket);
TwsError validation_to_tws_error(const OrderValidationError& error);
// validate_order with the failure as InvalidArgument.
std::expected<TwsOrder, TwsError> build_order_checked(OrderTicket ticket);

// ---- the executions filter ----

enum class ExecutionFilterSide { BUY, SELL };

struct TwsExecutionFilter {
  // Optional because 0 can be a client id: a set 0 is sent and an empty one is not. In
  // last_n_days, by contrast, 0 means not set. A default filter sets no field of the message.
  std::optional<std::int32_t> client_id;
  std::string account_code;
  std::string time;
  std::string symbol;
  std::string security_type;
  std::string exchange;
  std::optional<ExecutionFilterSide> side;
  std::int32_t last_n_days = 0;
  // The encoder sends each text as a 32-bit integer and passes over one that does not parse as
  // such.
  std::vector<std::string> specific_dates;
};

}  // namespace kestrova::tws
