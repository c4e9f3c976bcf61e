#include "ibkr/order_followup.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <variant>

#include "ibkr/execution_settings.h"
#include "ibkr/session_guards.h"
#include "tws/connection/log.h"
#include "tws/requests/accounts.h"

namespace kestrova::ibkr {
namespace {

using namespace std::chrono_literals;

bool unreadable(const std::vector<std::string>& fields, std::string_view name) {
  for (const auto& field : fields)
    if (field == name) return true;
  return false;
}

// The order's figure covers its whole size: no later report can raise it.
bool covers_order(const ChildFillState& state) {
  return state.orderQuantity > 0 && fills_order(state.filledQuantity, state.orderQuantity);
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes a reported cumulative filled quantity when it can be taken for an order of `order_quantity`
// shares (never more than that); whether it could.
bool take_fill(ChildFillState& state, double reported, bool unreadable_figure, double order_quantity) {
  if (!fill_readable(reported, unreadable_figure, order_quantity)) return false;
  note_filled(state, order_quantity > 0 ? std::min(reported, order_quantity) : reported);
  return true;
}

// How one execution report stands to the reports of the order read before it.
enum class Report { New, Repeated, Correction, Outdated };

// Keeps the report's shares under its execution id; how it stands to what was read before.
Report note_report(ChildFillState& state, const tws::TwsExecution& execution) {
  if (execution.exec_id.empty()) return Report::New;
  const auto [id, suffix] = execution_id_parts(execution.exec_id);
  std::optional<double> shares;
  if (!unreadable(execution.unreadable_fields, "shares") && std::isfinite(execution.shares) && execution.shares >= 0)
    shares = execution.shares;
  auto [entry, inserted] = state.executions.try_emplace(std::string(id));
  if (inserted) {
    // A corrected report of an execution whose first report was never read here (its stream was
    // left, or only the lookup's listing shows it): what it corrects may be in the figures read
    // before, so it corrects them as well.
    const bool corrects_unseen = all_digits(suffix) && later_report(suffix, "01");
    entry->second = {std::string(suffix), shares, corrects_unseen};
    return corrects_unseen ? Report::Correction : Report::New;
  }
  if (later_report(entry->second.suffix, suffix)) return Report::Outdated;
  if (!later_report(suffix, entry->second.suffix)) {
    // The same report again (a lookup's listing of what the order's stream told): where its size
    // reads, the broker's later word on that execution holds.
    if (shares) entry->second.shares = shares;
    return Report::Repeated;
  }
  entry->second = {std::string(suffix), shares, true};
  return Report::Correction;
}

// The sum of the shares of the order's executions, when every one of them read.
std::optional<double> executed_shares(const ChildFillState& state) {
  double sum = 0;
  for (const auto& [id, execution] : state.executions) {
    if (!execution.shares) return std::nullopt;
    sum += *execution.shares;
  }
  return sum;
}

// An execution report of the order (followed, or listed to a lookup of an order of
// `order_quantity` shares): its cumulative quantity and the executions' shares count; a correction
// takes back what the reports before it said; a report older than one read changes nothing.
void take_execution(ChildFillState& state, const tws::TwsExecution& execution, double order_quantity) {
  const Report report = note_report(state, execution);
  if (report == Report::Outdated) return;
  if (report == Report::Correction) {
    // The order stands where the corrected reports put it: the figures before it no longer hold
    // (the position may still have shown them: they stay among the reported fills).
    state.filledQuantity = 0;
  }
  const bool cumulative =
      take_fill(state, execution.cum_qty, unreadable(execution.unreadable_fields, "cum_qty"), order_quantity);
  const auto shares = executed_shares(state);
  const bool summed = shares && take_fill(state, *shares, false, order_quantity);
  if (!cumulative && !summed) state.unreadExecution = true;
  // A fill price of 0 or less is no price: the average keeps its last real value.
  if (execution.avg_price > 0) state.averageFillPrice = execution.avg_price;
}

// Ends the streams of the lookup on every way out.
template <class Item>
struct DropOnExit {
  tws::TypedSubscription<Item>& stream;
  ~DropOnExit() { drop_tws_subscription(stream); }
};

}  // namespace

bool is_terminal_status(tws::OrderStatusKind status) {
  using K = tws::OrderStatusKind;
  return status == K::ApiCancelled || status == K::Cancelled || status == K::Filled || status == K::Inactive;
}

std::pair<std::string_view, std::string_view> execution_id_parts(std::string_view exec_id) {
  const auto dot = exec_id.rfind('.');
  if (dot == std::string_view::npos) return {exec_id, {}};
  return {exec_id.substr(0, dot), exec_id.substr(dot + 1)};
}

bool later_report(std::string_view a, std::string_view b) {
  if (all_digits(a) && all_digits(b)) {
    const auto trim = [](std::string_view text) {
      const auto first = text.find_first_not_of('0');
      return first == std::string_view::npos ? std::string_view{} : text.substr(first);
    };
    const auto x = trim(a), y = trim(b);
    return x.size() != y.size() ? x.size() > y.size() : x > y;
  }
  return a > b;
}

bool fills_order(double filled, double requested) { return filled + kFillTolerance >= requested; }

bool unread_fill_path(const ChildFillState& state) {
  // Executions that were not reported yet (the order's figure is past their shares): their sizes,
  // and so the amounts on the way, are not known.
  const auto shares = executed_shares(state);
  if (shares && *shares + kFillTolerance < state.filledQuantity) return true;
  if (!state.unreadExecution) return false;
  const bool known_end = is_terminal_status(state.status) && !state.filledUnknown && !state.endUnconfirmed;
  return !(known_end && state.executions.size() == 1 && !state.executions.begin()->second.corrected);
}

bool is_order_message(std::int32_t code) { return code == kCancelConfirmedCode || code == 399 || code == 10349; }

void note_filled(ChildFillState& state, double cumulative) {
  if (!std::isfinite(cumulative)) return;
  if (state.reportedFills.empty() || state.reportedFills.back() != cumulative) state.reportedFills.push_back(cumulative);
  state.filledQuantity = std::max(state.filledQuantity, cumulative);
}

bool fill_readable(double reported, bool unreadable_figure, double order_quantity) {
  if (unreadable_figure || !std::isfinite(reported) || reported < 0) return false;
  return order_quantity <= 0 || reported <= order_quantity + kFillTolerance;
}

void note_order_status(ChildFillState& state, const tws::TwsOrderStatus& status) {
  const bool taken =
      take_fill(state, status.filled, unreadable(status.unreadable_fields, "filled"), state.orderQuantity);
  if (status.avg_fill_price && *status.avg_fill_price > 0) state.averageFillPrice = *status.avg_fill_price;
  state.status = status.status;
  // A figure that cannot be taken says nothing of what the order filled; Filled with a figure short
  // of the order contradicts itself. Either is looked up, unless what was read covers the order.
  const bool filled_short = state.status == tws::OrderStatusKind::Filled && state.orderQuantity > 0;
  if (is_terminal_status(state.status)) state.filledUnknown = (!taken || filled_short) && !covers_order(state);
}

void note_execution(ChildFillState& state, const tws::TwsExecution& execution) {
  take_execution(state, execution, state.orderQuantity);
}

bool is_settled(const ChildFillState& state) {
  return is_terminal_status(state.status) && !state.filledUnknown && !state.endUnconfirmed;
}

const tws::Notice* addressed_notice(const tws::TwsError& error) {
  const auto* notice = error.get_if<tws::TwsError::ServerNotice>();
  return notice ? &notice->notice : nullptr;
}

tws::StreamRead<tws::ExecutionsItem> next_execution_item(tws::TypedSubscription<tws::ExecutionsItem>& stream) {
  return stream.next(follow_up_wait(kStreamItemBudget));
}

tws::StreamRead<tws::OrdersItem> next_order_item(tws::TypedSubscription<tws::OrdersItem>& stream,
                                                 std::chrono::steady_clock::duration budget) {
  return stream.next(budget);
}

std::expected<bool, std::string> cancel_ibkr_order(tws::TwsApiClient& client, std::int32_t order_id,
                                                   ChildFillState& state) {
  auto stream = tws::tws_cancel_order(client, order_id, "");
  if (!stream) return std::unexpected("IBKR cancel request failed: " + stream.error().display());
  DropOnExit<tws::CancelOrderUpdate> drop{*stream};
  // The follow-up ends at a terminal status, at the stream's end or error, 15 s after the cancel was
  // sent, or kCancelConfirmedGrace after the broker confirmed the cancel, whichever comes first;
  // every read waits at most until then.
  auto deadline = std::chrono::steady_clock::now() + follow_up_wait(kCancelFollowTime);
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0s) break;
    auto read = stream->next(left, tws::AddressedErrors::KeepStream);
    if (std::holds_alternative<tws::StreamEnd>(read)) break;
    if (std::holds_alternative<tws::Notice>(read)) continue;
    if (const auto* error = std::get_if<tws::TwsError>(&read)) {
      const tws::Notice* notice = addressed_notice(*error);
      if (notice == nullptr || !is_order_message(notice->code))
        return std::unexpected("IBKR cancel stream failed: " + error->display());
      tws::connection_log().info("order {} cancel notice: {}", order_id, notice->display());
      // The client hands this stream only the notices addressed to this order id (one addressed to
      // another order is logged where it arrives and goes no further), so a 202 here says that this
      // order is cancelled in the broker's book. Its Cancelled status may come with it or never: the
      // wait for it ends shortly, and the lookup finds the order in the completed orders.
      if (notice->code == kCancelConfirmedCode)
        deadline = std::min(deadline, std::chrono::steady_clock::now() + kCancelConfirmedGrace);
      continue;
    }
    note_order_status(state, std::get<tws::CancelOrderUpdate>(read).status);
    if (!is_terminal_status(state.status) || state.endUnconfirmed) continue;
    if (covers_order(state)) return true;
    // The answer to a cancel may carry the figure from before it while shares executed as it
    // arrived, reported later: such an end is confirmed by the lookup, as the 202's is, after the
    // statuses that come within the same grace.
    state.endUnconfirmed = true;
    deadline = std::min(deadline, std::chrono::steady_clock::now() + kCancelConfirmedGrace);
  }
  return is_terminal_status(state.status);
}

std::expected<bool, std::string> request_ibkr_reconciliation(tws::TwsApiClient& client, const std::string& account_id,
                                                             std::int32_t order_id, const std::string& order_ref,
                                                             double requested_quantity, ChildFillState& state) {
  tws::TwsExecutionFilter filter;
  filter.client_id = client.client_id();
  filter.account_code = account_id;
  filter.last_n_days = 1;
  auto executions = tws::tws_executions(client, filter);
  if (!executions) return std::unexpected("IBKR execution reconciliation request failed: " + executions.error().display());
  {
    DropOnExit<tws::ExecutionsItem> drop{*executions};
    for (;;) {
      auto read = next_execution_item(*executions);
      if (std::holds_alternative<tws::StreamEnd>(read)) break;
      if (std::holds_alternative<tws::Notice>(read)) continue;
      if (const auto* error = std::get_if<tws::TwsError>(&read))
        return std::unexpected("IBKR execution reconciliation failed: " + error->display());
      const auto& item = std::get<tws::ExecutionsItem>(read);
      const auto* data = std::get_if<tws::TwsExecutionData>(&item.value);
      if (data == nullptr) continue;  // a commission report
      const tws::TwsExecution& execution = data->execution;
      const bool ours = execution.order_ref == order_ref ||
                        (execution.order_id == order_id && execution.client_id == client.client_id() &&
                         execution.acct_number == account_id);
      if (!ours) continue;
      take_execution(state, execution, requested_quantity);
    }
  }
  if (fills_order(state.filledQuantity, requested_quantity)) {
    state.status = tws::OrderStatusKind::Filled;
    state.filledUnknown = false;
    state.endUnconfirmed = false;
    return true;
  }

  auto completed = tws::tws_completed_orders(client, true);
  if (!completed)
    return std::unexpected("IBKR completed-order reconciliation request failed: " + completed.error().display());
  // Whether the last completed order of the child carried a figure that could be taken.
  std::optional<bool> figure_taken;
  {
    DropOnExit<tws::OrdersItem> drop{*completed};
    for (;;) {
      auto read = next_order_item(*completed, follow_up_wait(kStreamItemBudget));
      if (std::holds_alternative<tws::StreamEnd>(read)) break;
      if (std::holds_alternative<tws::Notice>(read)) continue;
      if (const auto* error = std::get_if<tws::TwsError>(&read))
        return std::unexpected("IBKR completed-order reconciliation failed: " + error->display());
      const auto& item = std::get<tws::OrdersItem>(read);
      const auto* data = std::get_if<tws::TwsOrderData>(&item.value);
      if (data == nullptr || data->order.order_ref != order_ref) continue;
      state.status = data->order_state.status;
      if (state.status == tws::OrderStatusKind::Filled) {
        note_filled(state, requested_quantity);
        figure_taken = true;
      } else {
        // A cancelled order carries what it filled before the cancel: its executions may not have
        // been reported yet, here or on the order's streams. The figure is the order's last one, no
        // amount its fills went through on the way: it counts only where it shows more.
        const double figure = data->order.filled_quantity;
        figure_taken = fill_readable(figure, unreadable(data->unreadable_fields, "filled_quantity"), requested_quantity);
        if (*figure_taken && figure > state.filledQuantity) note_filled(state, std::min(figure, requested_quantity));
      }
    }
  }
  if (figure_taken) state.filledUnknown = !*figure_taken;
  // The broker's book holds the order with a figure: the end is confirmed.
  if (figure_taken && *figure_taken) state.endUnconfirmed = false;
  if (fills_order(state.filledQuantity, requested_quantity)) {
    state.status = tws::OrderStatusKind::Filled;
    state.filledUnknown = false;
    state.endUnconfirmed = false;
    return true;
  }
  return is_terminal_status(state.status);
}

SameClientTarget same_client_target(const records::IbkrExecutionRequest& request) {
  return SameClientTarget{request.host, request.port, request.clientId, request.account, request.localAccountHash};
}

std::expected<std::unique_ptr<tws::TwsApiClient>, std::string> reconnect_ibkr_same_client(
    const SameClientTarget& target, const std::string& expected_account) {
  const std::string address = target.host + ":" + std::to_string(target.port);
  std::unique_ptr<tws::TwsApiClient> client;
  std::string attempts;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto connected = connect_tws(address, target.clientId);
    if (connected) {
      client = std::move(*connected);
      break;
    }
    if (!attempts.empty()) attempts += "; ";
    attempts += "attempt " + std::to_string(attempt) + ": " + connected.error().display();
    if (attempt < 3) std::this_thread::sleep_for(follow_up_wait(1s));
  }
  if (!client) {
    return std::unexpected("IBKR connection failed: client ID " + std::to_string(target.clientId) +
                           " reconnect failed: " + attempts);
  }
  // Every error from here on drops the new client, which ends its connection.
  auto accounts = tws::tws_managed_accounts(*client);
  if (!accounts) return std::unexpected("IBKR managed account request failed: " + accounts.error().display());
  auto selected = check_managed_account(*accounts, target.account);
  if (!selected) return std::unexpected(selected.error());
  if (*selected != expected_account || account_hash(*selected) != target.localAccountHash) {
    client->call_bus_shutdown();
    return std::unexpected(std::string("IBKR account changed while reconnecting for an execution snapshot"));
  }
  return client;
}

}  // namespace kestrova::ibkr
