#include "ibkr/child_order.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <variant>
#include <vector>

#include "ibkr/execution_settings.h"
#include "ibkr/order_followup.h"
#include "ibkr/session_guards.h"
#include "tws/connection/log.h"
#include "tws/requests/order.h"
#include "tws/requests/order_requests.h"

namespace kestrova::ibkr {
namespace {

using namespace std::chrono_literals;
using tws::OrderStatusKind;

records::Instant now_utc() {
  return std::chrono::time_point_cast<records::Instant::duration>(std::chrono::system_clock::now());
}

std::string status_text(OrderStatusKind status) { return std::string(tws::order_status_kind_name(status)); }

bool outside_regular_hours(records::TradingSession session) {
  using S = records::TradingSession;
  return session == S::PreMarket || session == S::AfterHours || session == S::Overnight;
}

// The follow-up of one placed child: its fill state, the stream's fate and the message so far.
struct Follow {
  ChildFillState state;
  std::optional<std::string> message;
};

}  // namespace

std::string order_ref_for_child(std::string_view child_id) {
  return "zrk_prod_" + sha256_hex(child_id).substr(0, 24);
}

void emit_child_progress(const app::ProgressChannel& progress, const IbkrChildOrder& child, std::int32_t order_id,
                         const tws::TwsContract& contract, records::TradingSession session, std::string_view status,
                         double filled_quantity, double average_fill_price, const std::optional<std::string>& message) {
  if (!progress) return;
  records::IbkrExecutionProgress record;
  const auto colon = child.childId.find(':');
  record.intentId = colon == std::string::npos ? child.childId : child.childId.substr(0, colon);
  record.childId = child.childId;
  record.sequence = child.sequence;
  record.orderId = order_id;
  record.symbol = child.symbol;
  record.side = child.side;
  record.requestedQuantity = child.quantity;
  record.filledQuantity = filled_quantity;
  record.orderType = child.orderType;
  record.limitPrice = child.limitPrice;
  record.averageFillPrice = average_fill_price;
  record.status = std::string(status);
  record.at = now_utc();
  record.message = message;
  record.executionSession = session;
  record.route = contract.exchange;
  record.primaryExchange = contract.primary_exch;
  record.contractId = contract.con_id;
  app::emit_child_progress(progress, record);
}

std::expected<records::IbkrChildOrderResult, std::string> submit_ibkr_child_order(IbkrChildContext& context,
                                                                                   std::int32_t order_id,
                                                                                   const IbkrChildOrder& child) {
  // 1. Checks before anything is sent.
  if (child.orderType != "LMT" && child.orderType != "MKT")
    return std::unexpected(std::string("Unsupported automatic order type"));
  if (child.orderType == "MKT" && context.session != records::TradingSession::Regular)
    return std::unexpected(std::string("Market orders are allowed only during the regular trading session"));

  // 2. The submission moment.
  const records::Instant submitted_at = now_utc();

  // 3. The order.
  tws::OrderTicket ticket;
  ticket.action = child.side == "buy" ? tws::OrderAction::BUY : tws::OrderAction::SELL;
  ticket.quantity = child.quantity;
  ticket.order_type = child.orderType == "LMT" ? tws::OrderKind::LMT : tws::OrderKind::MKT;
  if (child.orderType == "LMT") ticket.limit_price = child.limitPrice;
  ticket.transmit = true;
  ticket.outside_rth = outside_regular_hours(context.session);
  ticket.account = context.account;
  auto order = tws::build_order_checked(std::move(ticket));
  if (!order) return std::unexpected("Unable to build " + child.symbol + " order: " + order.error().display());

  // 4. Its reference.
  order->order_ref = order_ref_for_child(child.childId);

  // 5. Placed once.
  tws::TwsApiClient& client = **context.client;
  auto stream = tws::tws_place_order(client, order_id, context.contract, *order);
  if (!stream) return std::unexpected("Unable to submit " + child.symbol + " order: " + stream.error().display());

  auto progress = [&](const Follow& follow, std::string_view status) {
    emit_child_progress(context.progress, child, order_id, context.contract, context.session, status,
                        follow.state.filledQuantity, follow.state.averageFillPrice, follow.message);
  };

  // 6. Placed.
  Follow follow;
  follow.state.orderQuantity = child.quantity;
  progress(follow, "PendingSubmit");

  // 7. Follow-up until the fill deadline.
  const auto deadline = std::chrono::steady_clock::now() + follow_up_wait(context.fillTimeout);
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0s || stream->ended()) break;
    auto read = stream->next(left, tws::AddressedErrors::KeepStream);
    if (std::holds_alternative<tws::StreamEnd>(read)) break;  // the end, a closed channel or no item in time
    if (std::holds_alternative<tws::Notice>(read)) continue;  // a warning
    if (const auto* error = std::get_if<tws::TwsError>(&read)) {
      // An order message leaves the order as it is: its statuses follow.
      const tws::Notice* notice = addressed_notice(*error);
      if (notice != nullptr && is_order_message(notice->code)) {
        tws::connection_log().warn("order {} notice: {}", order_id, notice->display());
        continue;
      }
      follow.message = child.symbol + " order stream failed: " + error->display();
      break;
    }
    const auto& update = std::get<tws::PlaceOrderUpdate>(read);
    // A figure that cannot be taken (unreadable, or not one this order can have) is never shown.
    if (const auto* status = std::get_if<tws::TwsOrderStatus>(&update.value)) {
      note_order_status(follow.state, *status);
      progress(follow, status_text(status->status));
      if (is_terminal_status(status->status)) break;
    } else if (const auto* data = std::get_if<tws::TwsExecutionData>(&update.value)) {
      note_execution(follow.state, data->execution);
      progress(follow, status_text(follow.state.status));
    }
    // Open orders and commission reports change nothing.
  }

  // 8. The order's update stream has no cancel message: nothing goes to TWS.
  drop_tws_subscription(*stream);

  // 9. Resolution of an order still open, or of one that ended with a filled quantity that could
  // not be taken: the order is looked up (after a cancel, when it is open) until it is settled.
  if (!is_settled(follow.state)) {
    const std::string timed_out = child.symbol + " child did not reach a terminal state before the fill timeout";
    if (!is_terminal_status(follow.state.status)) {
      follow.state.status = OrderStatusKind::PendingCancel;
      if (!follow.message) follow.message = timed_out;
      progress(follow, "PendingCancel");
    }

    std::vector<std::string> errors;
    const std::string order_ref = order_ref_for_child(child.childId);
    // Cancel, unless the broker has ended the order, then look up over the current client: whether
    // the order is settled. A cancel that ends the order with a figure it cannot take goes on to
    // the lookup as well.
    auto cancel_and_look_up = [&]() {
      if (!is_terminal_status(follow.state.status)) {
        auto cancelled = cancel_ibkr_order(**context.client, order_id, follow.state);
        if (!cancelled) {
          errors.push_back(cancelled.error());
        } else if (is_settled(follow.state)) {
          return true;
        }
      }
      auto found = request_ibkr_reconciliation(**context.client, context.account, order_id, order_ref, child.quantity,
                                               follow.state);
      if (!found) {
        errors.push_back(found.error());
      } else if (is_settled(follow.state)) {
        return true;
      }
      return false;
    };

    bool settled = cancel_and_look_up();
    if (!settled) {
      (*context.client)->call_bus_shutdown();
      std::this_thread::sleep_for(follow_up_wait(1s));
      auto fresh = reconnect_ibkr_same_client(same_client_target(*context.request), context.account);
      if (!fresh) {
        errors.push_back("same-client reconnect for order reconciliation failed: " + fresh.error());
      } else {
        *context.client = std::move(*fresh);
        settled = cancel_and_look_up();
      }
    }
    if (settled) {
      // The order filled while its stream said nothing of it: the message says so.
      if (follow.state.status == OrderStatusKind::Filled && follow.message == timed_out)
        follow.message = child.symbol + " child was found filled after the fill timeout";
      progress(follow, status_text(follow.state.status));
    } else {
      // An order whose filled quantity is not known is as unresolved as one whose end is not: its
      // figure is left to the reconciliation, never guessed.
      const bool figure_only = is_terminal_status(follow.state.status);
      const bool unconfirmed = figure_only && follow.state.endUnconfirmed && !follow.state.filledUnknown;
      follow.state.status = OrderStatusKind::PendingCancel;
      std::string detail;
      for (const auto& error : errors) detail += (detail.empty() ? "" : "; ") + error;
      if (detail.empty()) {
        detail = unconfirmed   ? "IBKR did not list the cancelled order among its completed orders"
                 : figure_only ? "IBKR did not report a readable filled quantity"
                               : "IBKR did not report a terminal order state";
      }
      if (!follow.message) follow.message = child.symbol + " child ended with a filled quantity that could not be read";
      follow.message = *follow.message + "; broker order remains unresolved and no later child was submitted: " + detail;
      progress(follow, "PendingCancel");
    }
  } else {
    follow.message.reset();
  }
  // An order that ended with a figure past the shares of the executions read here (its statuses
  // came without them, or their sizes did not read): the broker's listing of its executions is asked
  // for the way it went, so that a position between its start and its end can be told from another
  // client's trade.
  if (is_settled(follow.state) && unread_fill_path(follow.state)) {
    auto found = request_ibkr_reconciliation(**context.client, context.account, order_id,
                                             order_ref_for_child(child.childId), child.quantity, follow.state);
    if (!found) tws::connection_log().warn("order {} executions not listed: {}", order_id, found.error());
  }

  // 10. The result, and for the run's position checks the fills the broker reported on the way.
  context.reportedFills = std::move(follow.state.reportedFills);
  context.unreadFills = unread_fill_path(follow.state);
  records::IbkrChildOrderResult result;
  result.childId = child.childId;
  result.sequence = child.sequence;
  result.orderId = order_id;
  result.symbol = child.symbol;
  result.side = child.side;
  result.requestedQuantity = child.quantity;
  result.filledQuantity = follow.state.filledQuantity;
  result.orderType = child.orderType;
  result.limitPrice = child.limitPrice;
  result.averageFillPrice = follow.state.averageFillPrice;
  result.status = status_text(follow.state.status);
  result.submittedAt = submitted_at;
  result.completedAt = now_utc();
  result.message = follow.message;
  result.executionSession = context.session;
  result.route = context.contract.exchange;
  result.primaryExchange = context.contract.primary_exch;
  result.contractId = context.contract.con_id;
  return result;
}

}  // namespace kestrova::ibkr
