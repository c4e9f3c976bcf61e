#pragma once
// Around a child order whose fate is not yet known: reading executions and order streams within a
// budget, cancelling an order and following the cancel, looking the order up by its reference, and
// connecting again with the same client id to the same account.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/records/execution_request.h"
#include "tws/connection/client.h"
#include "tws/requests/order_requests.h"
#include "tws/requests/subscription.h"

namespace kestrova::ibkr {

inline constexpr double kFillTolerance = 0.000001;
inline constexpr std::chrono::seconds kStreamItemBudget{15};
inline constexpr std::chrono::seconds kCancelFollowTime{15};
// How long a cancel reads on for the order's statuses once the broker confirmed the cancel (202).
// The broker sends them with its confirmation, before or after it, or not at all; this is no wait
// that a test build shortens.
inline constexpr std::chrono::seconds kCancelConfirmedGrace{1};
inline constexpr std::int32_t kCancelConfirmedCode = 202;

// The follow-up state of one child order. averageFillPrice only takes values above 0; filledQuantity
// only grows, unless a corrected execution report brings the order below it. reportedFills keeps
// every cumulative filled quantity the broker reported for the order (statuses, executions, the sum
// of the executions' shares, a completed order), in order of arrival: the amounts at which the
// account's position may show the order's fills while it catches up with them.
// orderQuantity is the order's size when known (0: not known): no figure above it is one the broker
// can have filled. filledUnknown says that the broker ended the order with a filled quantity that
// could not be taken, or with Filled and a figure short of the order, so that filledQuantity may fall
// short of what it filled until a lookup reads the order's figure. endUnconfirmed says that the
// order ended on the answer to our cancel, whose figure may be the one from before the cancel while
// shares executed as it arrived: the completed order or executions that cover the order confirm it.
// executions holds the shares of each execution reported for the order, by its id without the last
// suffix (a corrected report carries the same id with the next suffix and replaces the one it
// corrects); an execution whose shares do not read is held without them.
struct ChildFillState {
  struct Execution {
    std::string suffix;
    std::optional<double> shares;
    bool corrected = false;  // a later report replaced the first one
    bool operator==(const Execution&) const = default;
  };
  tws::OrderStatusKind status = tws::OrderStatusKind::PendingSubmit;
  double filledQuantity = 0;
  double averageFillPrice = 0;
  std::vector<double> reportedFills{};
  double orderQuantity = 0;
  bool filledUnknown = false;
  bool endUnconfirmed = false;
  // An execution was reported whose size could not be read (neither its cumulative quantity nor,
  // with the other executions' shares, the sum of them): the amounts the order went through are not
  // all among reportedFills.
  bool unreadExecution = false;
  std::map<std::string, Execution> executions{};
  // The figures and the status; the executions behind them are not compared.
  bool operator==(const ChildFillState& other) const {
    return status == other.status && filledQuantity == other.filledQuantity &&
           averageFillPrice == other.averageFillPrice && reportedFills == other.reportedFills &&
           orderQuantity == other.orderQuantity && filledUnknown == other.filledUnknown &&
           endUnconfirmed == other.endUnconfirmed;
  }
};

// An execution id split at its last ".": the id of the execution and the suffix of its report. An
// id without a "." is all id, with an empty suffix.
std::pair<std::string_view, std::string_view> execution_id_parts(std::string_view exec_id);

// Whether report suffix `a` comes after `b`: as numbers when both are digits, else as texts.
bool later_report(std::string_view a, std::string_view b);

// Whether a child with `filled` of `requested` shares counts as filled: one rule for the follow-up,
// the lookup, the run and the reconciliation.
bool fills_order(double filled, double requested);

// Whether the order may have passed amounts that its reported fills do not hold, once it ended: its
// figure is past the shares of the executions reported to it (the others come later, if at all), or
// an execution's size did not read, unless the order ended with a known figure through one execution
// only, never corrected, which then carried every share of it.
bool unread_fill_path(const ChildFillState& state);

// One cumulative filled quantity reported for the order: kept in reportedFills (once when repeated),
// and filledQuantity rises to it. A value that is not a finite number is ignored.
void note_filled(ChildFillState& state, double cumulative);

// Whether a cumulative filled quantity that the broker reported for an order of `order_quantity`
// shares (0: not known) can be taken: it read as a number (`unreadable` false, as the decoder names
// a field it could not read), is finite, and lies between 0 and the order's size. Any other figure
// says nothing of what the order filled.
bool fill_readable(double reported, bool unreadable, double order_quantity);

// An order status for the order: its status, its filled quantity when readable, its average fill
// price when above 0. A terminal status whose filled quantity cannot be taken leaves the figure
// unknown, unless what was read before already covers the whole order.
void note_order_status(ChildFillState& state, const tws::TwsOrderStatus& status);

// An execution of the order: its cumulative quantity when readable, the sum of the shares of the
// order's executions so far when they all read, its average price when above 0. A corrected report
// replaces the report it corrects, and the figure becomes what the executions show now; a report
// older than one already read changes nothing.
void note_execution(ChildFillState& state, const tws::TwsExecution& execution);

// The order ended with a known and confirmed filled quantity: there is nothing more to learn from
// the broker.
bool is_settled(const ChildFillState& state);

// ApiCancelled, Cancelled, Filled and Inactive.
bool is_terminal_status(tws::OrderStatusKind status);

// The error-class codes addressed to an order that only inform about it: an order message (399, for
// instance for an order accepted outside regular hours), the time in force set from the presets
// (10349) and the confirmation of a cancel (202). The follow-up of the order and of its cancel logs
// them and reads the order's statuses on. Every other error-class code addressed to the order is a
// rejection of the order or of its cancel (201 order rejected, 200 no security definition, 321 a
// request refused, 10147 and 10148 a cancel refused, …) and ends that follow-up with its text.
bool is_order_message(std::int32_t code);

// The server notice inside an error of an order's stream, when it is one.
const tws::Notice* addressed_notice(const tws::TwsError& error);

// The next item of an executions stream within 15 s; of an orders stream within `budget`. The end
// comes at once after the stream ended; a budget that runs out ends the read, not the stream.
tws::StreamRead<tws::ExecutionsItem> next_execution_item(tws::TypedSubscription<tws::ExecutionsItem>& stream);
tws::StreamRead<tws::OrdersItem> next_order_item(tws::TypedSubscription<tws::OrdersItem>& stream,
                                                 std::chrono::steady_clock::duration budget);

// Ends a stream of placed-order updates, cancel updates, executions, open or completed orders:
// marks it cancelled (these kinds send nothing to TWS) and releases it.
template <class Item>
void drop_tws_subscription(tws::TypedSubscription<Item>& stream) {
  tws::connection_log().debug("dropping subscription");
  stream.cancel_subscription();
}

// Sends the cancel and follows it for 15 s: whether the status is terminal afterwards. A notice
// addressed to the order that does not end the cancel's follow-up is logged and skipped; the
// broker's confirmation of the cancel (202) or a terminal status that does not cover the order ends
// the 15 s early: the statuses that come with it are read for kCancelConfirmedGrace more, and the
// caller's lookup settles the rest (such an end is left unconfirmed).
// Errors: "IBKR cancel request failed: …", "IBKR cancel stream failed: …".
std::expected<bool, std::string> cancel_ibkr_order(tws::TwsApiClient& client, std::int32_t order_id,
                                                   ChildFillState& state);

// Looks the child up in the executions of the last day, then (unless filled) in the completed
// orders, by its order reference: whether the status is terminal afterwards. The filled quantity
// becomes the most that the executions and the completed order show, and what the state held
// before; a figure that cannot be taken (unreadable, below 0, above the requested quantity) counts
// for nothing; the executions' reports are read as note_execution reads them. A completed order
// with a figure that can be taken makes the figure known and confirms the order's end.
std::expected<bool, std::string> request_ibkr_reconciliation(tws::TwsApiClient& client, const std::string& account_id,
                                                             std::int32_t order_id, const std::string& order_ref,
                                                             double requested_quantity, ChildFillState& state);

// Where and as whom to connect again.
struct SameClientTarget {
  std::string host;
  std::uint16_t port = 0;
  std::int32_t clientId = 0;
  std::optional<std::string> account;
  std::string localAccountHash;
};
SameClientTarget same_client_target(const records::IbkrExecutionRequest& request);

// Up to three connection attempts 1 s apart with the same client id; the account selected on the
// new connection must be the expected one with the same fingerprint. The caller has shut the old
// client down.
std::expected<std::unique_ptr<tws::TwsApiClient>, std::string> reconnect_ibkr_same_client(
    const SameClientTarget& target, const std::string& expected_account);

}  // namespace kestrova::ibkr
