/*
 * Defines value records with default member values and equality by content, together with the
 * functions that fill them. The top-level conversions take one received message and report failure
 * through std::expected; they build on the nested ones, which take a decoded part and can also be
 * called alone. Optional members keep "not sent" apart from zero, and the plain members fall back
 * to their initial values.
 */
#pragma once
// The records of the order responses (order status, open and completed orders, executions and
// commission reports) and their conversions from the received messages.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tws/codec/errors.h"
#include "tws/codec/proto_messages.h"
#include "tws/codec/wire.h"
#include "tws/requests/contract.h"
#include "tws/requests/order.h"

namespace kestrova::tws {

// The numeric values index a name table in the source file, so a new kind must be inserted at the
// same position in both.
enum class OrderStatusKind {
  ApiPending, PendingSubmit, PendingCancel, PreSubmitted, Submitted, ApiCancelled, Cancelled, Filled, Inactive,
};
// The view refers to a constant table and stays valid for the whole run.
std::string_view order_status_kind_name(OrderStatusKind kind);
// Exact, case-sensitive; any other text is a Parse error ("unknown OrderStatusKind").
std::expected<OrderStatusKind, TwsError> parse_order_status_kind(std::string_view text);

enum class ExecutionSide { Bought, Sold };
std::string_view execution_side_name(ExecutionSide side);  // "BOT", "SLD"
// Exact and case-sensitive, so "bot" is a Parse error ("unknown ExecutionSide").
std::expected<ExecutionSide, TwsError> parse_execution_side(std::string_view text);

// Quantity fields that the server sends as decimal text and that did not read as a finite number
// are 0 in the record and named in its `unreadable_fields`, so that nobody trades on them.

struct TwsOrderStatus {
  std::int32_t order_id = 0;
  // A successful conversion always replaces this initial value, because a missing status is an
  // error.
  OrderStatusKind status = OrderStatusKind::Submitted;
  double filled = 0;
  // A 0 can mean that nothing is left or that the text was unreadable; look in unreadable_fields
  // before treating the order as done.
  double remaining = 0;
  std::optional<double> avg_fill_price;
  std::int64_t perm_id = 0;
  std::int32_t parent_id = 0;
  std::optional<double> last_fill_price;
  std::int32_t client_id = 0;
  std::string why_held;
  std::optional<double> mkt_cap_price;
  std::vector<std::string> unreadable_fields;  // "filled", "remaining"
  bool operator==(const TwsOrderStatus&) const = default;
};

// Quantities that are missing, unreadable or unset are all absent here, and the record does not
// tell them apart.
struct TwsOrderAllocation {
  std::string account;
  std::optional<double> position;
  std::optional<double> position_desired;
  std::optional<double> position_after;
  std::optional<double> desired_alloc_qty;
  std::optional<double> allowed_alloc_qty;
  bool is_monetary = false;
  bool operator==(const TwsOrderAllocation&) const = default;
};

struct TwsOrderState {
  // Stays Submitted when an order arrives without any state, so it is then no proof of a live
  // order.
  OrderStatusKind status = OrderStatusKind::Submitted;
  // The margin and commission figures are absent when not sent or when sent as the unset marker.
  std::optional<double> init_margin_before;
  std::optional<double> maint_margin_before;
  std::optional<double> equity_with_loan_before;
  std::optional<double> init_margin_change;
  std::optional<double> maint_margin_change;
  std::optional<double> equity_with_loan_change;
  std::optional<double> init_margin_after;
  std::optional<double> maint_margin_after;
  std::optional<double> equity_with_loan_after;
  std::optional<double> commission_and_fees;
  std::optional<double> min_commission_and_fees;
  std::optional<double> max_commission_and_fees;
  std::string commission_and_fees_currency;
  std::string margin_currency;
  std::optional<double> init_margin_before_outside_rth;
  std::optional<double> maint_margin_before_outside_rth;
  std::optional<double> equity_with_loan_before_outside_rth;
  std::optional<double> init_margin_change_outside_rth;
  std::optional<double> maint_margin_change_outside_rth;
  std::optional<double> equity_with_loan_change_outside_rth;
  std::optional<double> init_margin_after_outside_rth;
  std::optional<double> maint_margin_after_outside_rth;
  std::optional<double> equity_with_loan_after_outside_rth;
  std::optional<double> suggested_size;
  std::string reject_reason;
  std::vector<TwsOrderAllocation> order_allocations;
  std::string warning_text;
  std::string completed_time;
  std::string completed_status;
  bool operator==(const TwsOrderState&) const = default;
};

// An open order, or a completed one (order_id -1).
struct TwsOrderData {
  // Taken from the enclosing message; order.order_id is read separately and can differ, as it does
  // for completed orders that carry an id.
  std::int32_t order_id = 0;
  TwsContract contract;
  TwsOrder order;
  TwsOrderState order_state;
  std::vector<std::string> unreadable_fields;  // "total_quantity", "filled_quantity"
  bool operator==(const TwsOrderData&) const = default;
};

struct TwsExecution {
  std::int32_t order_id = 0;
  std::int32_t client_id = 0;
  std::string exec_id;
  std::string time;
  std::string acct_number;
  std::string exchange;
  // Replaced whenever the message holds an execution. Without one it stays Bought, with shares at
  // 0.
  ExecutionSide side = ExecutionSide::Bought;
  double shares = 0;
  double price = 0;
  std::int64_t perm_id = 0;
  bool is_liquidation = false;
  double cum_qty = 0;
  double avg_price = 0;
  std::string order_ref;
  std::string ev_rule;
  std::optional<double> ev_multiplier;
  std::string model_code;
  // Holds 0 to 3; any other received value is stored as 0.
  std::int32_t last_liquidity = 0;
  bool is_price_revision_pending = false;
  std::string submitter;
  std::vector<std::string> unreadable_fields;  // "shares", "cum_qty"
  bool operator==(const TwsExecution&) const = default;
};

struct TwsExecutionData {
  std::int32_t request_id = 0;
  TwsContract contract;
  TwsExecution execution;
  bool operator==(const TwsExecutionData&) const = default;
};

struct TwsCommissionReport {
  // The sole identifier in the report, so it is the key for finding the matching TwsExecution.
  std::string exec_id;
  // 0 also when the server sent no amount, unlike the optional figures below.
  double commission_and_fees = 0;
  std::string currency;
  std::optional<double> realized_pnl;
  std::optional<double> bond_yield;
  std::string yield_redemption_date;
  bool operator==(const TwsCommissionReport&) const = default;
};

// ---- conversions of one received message ----
std::expected<TwsOrderStatus, TwsError> order_status_from_proto(const ResponseMessage& message);
std::expected<TwsOrderData, TwsError> open_order_from_proto(const ResponseMessage& message);
std::expected<TwsOrderData, TwsError> completed_order_from_proto(const ResponseMessage& message);
// Succeeds without an execution in the message, but fails when one is present and its side is
// missing or unknown.
std::expected<TwsExecutionData, TwsError> execution_from_proto(const ResponseMessage& message);
std::expected<TwsCommissionReport, TwsError> commission_report_from_proto(const ResponseMessage& message);

// ---- nested conversions ----
// Fails only on an action outside the four names. Unreadable quantities are named in `unreadable`.
std::expected<TwsOrder, TwsError> order_from_proto(const proto::Order& order, std::vector<std::string>* unreadable = nullptr);
// Fails on an absent, empty or unknown status; nothing else in the state can make it fail.
std::expected<TwsOrderState, TwsError> order_state_from_proto(const proto::OrderState& state);
// Cannot fail: an unknown type gives a default PriceCondition.
TwsOrderCondition order_condition_from_proto(const proto::OrderCondition& condition);
TwsOrderAllocation order_allocation_from_proto(const proto::OrderAllocation& allocation);
SoftDollarTier soft_dollar_tier_from_proto(const std::optional<proto::SoftDollarTier>& tier);
std::vector<TagValue> tag_values_from_map(const StringMap& map);

}  // namespace kestrova::tws
