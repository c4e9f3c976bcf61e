/*
 * Turns a list of child orders into evidence of what the broker did with them. The run first
 * settles on a session and checks that it belongs to the expected account, then takes the targets
 * in request order: one with an order id goes straight to its detail, one without is first looked
 * up by remark in today's list, fetched once beforehand. Each detail is condensed into one
 * evidence record, and an error at any step replaces the whole result.
 */
#include "longbridge/reconciliation.h"

#include <cmath>
#include <limits>

#include "app/unicode.h"
#include "ibkr/order_status.h"
#include "longbridge/account.h"
#include "longbridge/config.h"
#include "longbridge/order_submission.h"
#include "longbridge/session.h"
#include "longbridge/times.h"
#include "longbridge/token_requests.h"

namespace kestrova::longbridge {

std::expected<std::optional<LongbridgeOrder>, std::string> find_longbridge_order_by_remark(
    const std::vector<LongbridgeOrder>& orders, std::string_view child_id) {
  const std::string remark = longbridge_child_remark(child_id);
  const LongbridgeOrder* found = nullptr;
  for (const auto& order : orders) {
    if (order.remark != remark) continue;
    // Two orders with the same remark leave it open which one belongs to the child, so the search
    // fails instead of taking the first.
    if (found) return std::unexpected(std::string("Longbridge order reconciliation found duplicate child remarks"));
    found = &order;
  }
  if (!found) return std::optional<LongbridgeOrder>{};
  return std::optional<LongbridgeOrder>(*found);
}

records::LongbridgeReconciliationEvidence longbridge_order_evidence(std::string child_id, const LongbridgeOrder& order,
                                                                    double requested) {
  // The epsilon is absolute: it forgives a rounding error near one share but is lost in a sum such
  // as 100, where the comparison is exact. With 100 requested, 100 executed is filled and 99 is
  // not.
  const bool filled = order.executed_quantity + std::numeric_limits<double>::epsilon() >= requested;
  // A terminal status completes an order even when it fell short: ended at 40 of 100, it gets a
  // completion time but keeps its mapped status.
  const bool complete = filled || is_terminal_longbridge_status(order.status);
  records::LongbridgeReconciliationEvidence evidence;
  evidence.childId = std::move(child_id);
  evidence.orderId = order.order_id;
  evidence.status = filled ? std::string("Filled") : ibkr::map_order_status(order.status);
  evidence.filledQuantity = order.executed_quantity;
  evidence.averageFillPrice = order.executed_price;
  if (complete) evidence.completedAt = format_longbridge_time(order.updated_at);
  evidence.evidence = "order_detail";
  return evidence;
}

boost::asio::awaitable<std::expected<std::vector<records::LongbridgeReconciliationEvidence>, std::string>>
reconcile_longbridge_orders(const HttpAccess& access, records::LongbridgeOrderReconciliationRequest request) {
  using Result = std::vector<records::LongbridgeReconciliationEvidence>;
  if (request.orders.empty()) co_return Result{};
  auto config = build_longbridge_auth_config();
  if (!config) co_return std::unexpected(config.error());
  auto held = read_longbridge_session();
  if (!held) co_return std::unexpected(held.error());
  if (!*held) co_return std::unexpected(std::string("Longbridge OAuth authorization is required"));
  app::LongbridgeSession held_session = **held;
  // Its requests, one after another and each ended by its limit: today's orders at most once, then one
  // detail per target. A failed renewal keeps the held token while it lasts them all.
  const auto need = static_cast<std::int64_t>(request.orders.size() + 1) * kHttpRequestLimit;
  auto kept = co_await keep_longbridge_session(access, *config, std::move(held_session), need);
  if (!kept) co_return std::unexpected(kept.error());
  const app::LongbridgeSession session = std::move(kept->session);
  // The check uses the session as kept after a possible renewal and comes before any order is
  // read, so no evidence is taken from another account.
  if (longbridge_account_hash(session.accountId) != request.localAccountHash)
    co_return std::unexpected(std::string("Longbridge account changed before order reconciliation"));

  std::vector<LongbridgeOrder> today;
  bool needs_list = false;
  for (const auto& target : request.orders) needs_list = needs_list || !target.orderId;
  if (needs_list) {
    auto listed = co_await list_longbridge_today_orders(access, *config, session, std::nullopt);
    if (!listed) co_return std::unexpected(listed.error());
    today = std::move(*listed);
  }

  Result evidence;
  for (const auto& target : request.orders) {
    // A requested quantity of zero would make an order with nothing executed count as filled, and
    // NaN would slip past the comparison with zero, hence both tests.
    if (app::trim_unicode_whitespace(target.childId).empty() || !std::isfinite(target.requestedQuantity) ||
        target.requestedQuantity <= 0)
      co_return std::unexpected(std::string("Longbridge order reconciliation target is invalid"));
    std::string order_id;
    if (target.orderId) {
      order_id = *target.orderId;
    } else {
      auto found = find_longbridge_order_by_remark(today, target.childId);
      if (!found) co_return std::unexpected(found.error());
      if (!*found) {
        records::LongbridgeReconciliationEvidence none;
        none.childId = target.childId;
        // A child without an order today is no error: it still gets a record, so a successful
        // result holds one per target, in request order.
        evidence.push_back(std::move(none));
        continue;
      }
      order_id = (*found)->order_id;
    }
    auto detail = co_await fetch_longbridge_order_detail(access, *config, session, std::move(order_id));
    if (!detail) co_return std::unexpected(detail.error());
    evidence.push_back(longbridge_order_evidence(target.childId, *detail, target.requestedQuantity));
  }
  co_return evidence;
}

}  // namespace kestrova::longbridge
