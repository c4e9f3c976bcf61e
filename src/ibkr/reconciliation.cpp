/*
 * Works out what became of child orders by gathering evidence from three TWS streams and turning
 * it into one record per target. The worker seeds a map keyed by order reference, then reads
 * executions, completed orders and open orders in that order over one connection, and each stream
 * adds to or overwrites what the earlier ones left. Items whose reference is not in the map are
 * passed over. Once the streams are read, a pure function maps the evidence to a status, a
 * completion time and a list of sources. The gateway operation lock is held from before the
 * connection opens until after it is gone.
 */
#include "ibkr/reconciliation.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <variant>

#include <date/tz.h>

#include "app/broker_services.h"
#include "app/unicode.h"
#include "ibkr/child_order.h"
#include "ibkr/execution_settings.h"
#include "ibkr/order_followup.h"
#include "ibkr/order_status.h"
#include "ibkr/session_guards.h"
#include "tws/connection/time_zone.h"
#include "tws/requests/accounts.h"
#include "tws/requests/order_requests.h"

namespace kestrova::ibkr {
namespace {

// Ends a stream on every way out.
template <class Item>
struct DropOnExit {
  // Held by reference, so the stream must outlive this guard; the drop runs in the destructor and
  // so also covers an exception thrown while an item is handled.
  tws::TypedSubscription<Item>& stream;
  ~DropOnExit() { drop_tws_subscription(stream); }
};

// An order that names no account counts as belonging to the account asked about; one that names
// another account is left out even when its order reference matches.
bool counts_for(const std::string& order_account, const std::string& account) {
  return order_account.empty() || order_account == account;
}

// Reads a stream to its end, its time-out or its first error; `take` sees every decoded item.
template <class Item, class Next, class Take>
std::expected<void, std::string> collect(tws::TypedSubscription<Item>& stream, Next next, const std::string& failed,
                                         Take take) {
  DropOnExit<Item> drop{stream};
  for (;;) {
    // A notice does not end the read, while an error does and carries the caller's prefix. Items
    // taken before an error have already changed the caller's evidence, so the caller must give up
    // on failure instead of using it.
    auto read = next(stream);
    if (std::holds_alternative<tws::StreamEnd>(read)) return {};
    if (std::holds_alternative<tws::Notice>(read)) continue;
    if (const auto* error = std::get_if<tws::TwsError>(&read)) return std::unexpected(failed + error->display());
    take(std::get<Item>(read));
  }
}

}  // namespace

// Keeps the order of first sight, so a child with three executions and one completed order ends up
// with two kinds, not four.
void ChildEvidence::add_kind(const std::string& kind) {
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
}

std::optional<records::Instant> parse_completion_time(const std::string& text) {
  // "YYYYMMDD" then "-" or " " then "HH:MM:SS", then optionally " " and a zone name.
  if (text.size() < 17 || (text[8] != '-' && text[8] != ' ')) return std::nullopt;
  // Both separators become a space so that one format serves them: "20260310-15:01:02" is parsed
  // as "20260310 15:01:02". Position 8 is skipped, and the eight characters from 9 on are the
  // time.
  std::istringstream in(text.substr(0, 8) + " " + text.substr(9, 8));
  date::local_seconds local;
  // GCC 12 warns falsely that the seconds field inside date's parser may be used uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  in >> date::parse("%Y%m%d %H:%M:%S", local);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  if (in.fail()) return std::nullopt;
  std::string zone = text.size() > 17 ? app::trim_unicode_whitespace(text.substr(17)) : std::string();
  // Text glued to the time is refused: "20260310 15:01:02EST" gives none, while a trailing space
  // with nothing after it leaves an empty zone and is read as UTC.
  if (text.size() > 17 && text[17] != ' ') return std::nullopt;
  if (zone.empty() || zone == "UTC" || zone == "GMT")
    return records::Instant(local.time_since_epoch());
  auto zones = tws::resolve_time_zone(zone);
  // A zone name that resolves to nothing gives none instead of being taken for UTC, which would
  // shift the instant by the zone's offset.
  if (zones.empty()) return std::nullopt;
  try {
    // When clocks go back, a local time occurs twice and the first is taken: 01:30 on 1 November
    // 2026 in New York becomes 05:30 UTC, not 06:30. Without a choice, the conversion would throw
    // for such a time.
    return std::chrono::time_point_cast<records::Instant::duration>(zones.front()->to_sys(local, date::choose::earliest));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Does no I/O and takes the time as an argument, so equal input gives equal records. A target
// without an entry in the map still gets a record, with status "Unknown" and evidence "none".
std::vector<records::IbkrReconciliationEvidence> ibkr_reconciliation_status(
    const std::vector<records::OrderReconciliationTarget>& targets, const EvidenceMap& evidence,
    records::Instant reconciliation_time) {
  std::vector<records::IbkrReconciliationEvidence> list;
  for (const auto& target : targets) {
    ChildEvidence found;
    if (auto entry = evidence.find(order_ref_for_child(target.childId)); entry != evidence.end()) found = entry->second;
    records::IbkrReconciliationEvidence record;
    record.childId = target.childId;
    bool terminal = false;
    // Quantity goes before status: once the fills cover the request, the child is "Filled" even if
    // the broker status still reads as open or cancelled.
    if (fills_order(found.filledQuantity, target.requestedQuantity)) {
      record.status = "Filled";
      terminal = true;
    } else if (found.brokerStatus) {
      record.status = std::string(tws::order_status_kind_name(*found.brokerStatus));
      terminal = is_terminal_status(*found.brokerStatus);
    } else {
      // Without a broker status the fills alone decide, and neither outcome is terminal: 40 of 100
      // shares gives "PartiallyFilled", none gives "Unknown".
      record.status = found.filledQuantity > 0 ? "PartiallyFilled" : "Unknown";
    }
    record.filledQuantity = found.filledQuantity;
    record.averageFillPrice = found.averageFillPrice;
    // Set for terminal records alone. The reconciliation time stands in when no completion time
    // was read, so it can be later than the real end of the order.
    if (terminal) record.completedAt = found.completedAt ? *found.completedAt : reconciliation_time;
    record.orderId = found.orderId ? found.orderId : target.orderId;
    std::string words;
    // Joined in order of discovery, for example "execution+completed_order".
    for (const auto& kind : found.kinds) words += (words.empty() ? "" : "+") + kind;
    record.evidence = words.empty() ? "none" : words;
    list.push_back(std::move(record));
  }
  return list;
}

std::expected<std::vector<records::IbkrReconciliationEvidence>, std::string> ibkr_reconcile_worker(
    const records::IbkrOrderReconciliationRequest& request, const std::function<bool()>& abandoned) {
  // Declared before the client, so on an early return the client is destroyed first and the lock
  // is released after it. Swapping the two would let the next holder start while this connection
  // still exists.
  auto lock = take_gateway_operation_lock(abandoned);
  if (!lock) return std::unexpected(lock.error());
  // A lookup whose page is gone ends between its requests, each of which has its own bound.
  const auto gone = [&] { return abandoned && abandoned(); };
  const auto stop = [] { return std::unexpected(std::string(app::kReadOfGonePage)); };
  if (request.orders.empty()) return std::vector<records::IbkrReconciliationEvidence>{};

  EvidenceMap evidence;
  // The shares each child asked for, by its order reference: no figure above them is one it filled.
  std::map<std::string, double> sizes;
  // The targets are checked before connecting, and an entry is made for each one. The streams look
  // entries up and do not insert, so the map stays limited to the children asked about.
  for (const auto& target : request.orders) {
    const bool valid = !app::trim_unicode_whitespace(target.childId).empty() &&
                       std::isfinite(target.requestedQuantity) && target.requestedQuantity > 0;
    if (!valid) return std::unexpected(std::string("Order reconciliation target is invalid"));
    // Two targets with one order reference would share an entry, and the same fills would be
    // credited to both.
    if (!evidence.try_emplace(order_ref_for_child(target.childId)).second)
      return std::unexpected(std::string("Order reconciliation contains a duplicate child"));
    sizes[order_ref_for_child(target.childId)] = target.requestedQuantity;
  }

  const std::string address = request.host + ":" + std::to_string(request.port);
  auto connected = connect_ibkr(address, request.clientId, abandoned);
  if (!connected) return std::unexpected("IBKR reconciliation connection failed: " + connected.error());
  // Dropping the client on any way out ends its connection.
  std::unique_ptr<tws::TwsApiClient> client = std::move(*connected);

  auto managed = tws::tws_managed_accounts(*client);
  if (!managed) return std::unexpected("IBKR reconciliation account request failed: " + managed.error().display());
  auto account = check_managed_account(*managed, request.account);
  if (!account) return std::unexpected(account.error());
  if (gone()) return stop();
  // The request was made for the account with this hash. If the gateway now resolves to a
  // different one, its orders say nothing about these children, so the lookup ends before any
  // stream is opened.
  if (account_hash(*account) != request.localAccountHash) {
    client->call_bus_shutdown();
    return std::unexpected(std::string("IBKR account changed before order reconciliation"));
  }

  // Executions of the last day: the account and nothing else narrows them. The reports of each
  // child's executions, by its order reference.
  std::map<std::string, ChildFillState> reported;
  tws::TwsExecutionFilter filter;
  filter.account_code = *account;
  filter.last_n_days = 1;
  auto executions = tws::tws_executions(*client, filter);
  if (!executions)
    return std::unexpected("IBKR execution reconciliation request failed: " + executions.error().display());
  auto executions_read = collect(
      *executions, [](auto& stream) { return next_execution_item(stream); }, "IBKR execution reconciliation failed: ",
      [&](const tws::ExecutionsItem& item) {
        const auto* data = std::get_if<tws::TwsExecutionData>(&item.value);
        if (data == nullptr) return;
        // Orders placed by other means also appear among the account's executions; a reference
        // that is not in the map drops them here.
        auto entry = evidence.find(data->execution.order_ref);
        if (entry == evidence.end()) return;
        ChildEvidence& child = entry->second;
        const tws::TwsExecution& execution = data->execution;
        child.orderId = execution.order_id;
        // Read as the child's follow-up reads them: a corrected report replaces the one it corrects.
        ChildFillState& reports = reported[entry->first];
        reports.orderQuantity = sizes[entry->first];
        note_execution(reports, execution);
        // Assigned, not added: the reports already hold the running total, so adding would count
        // earlier executions again.
        child.filledQuantity = reports.filledQuantity;
        // An average of 0 means that no price is known yet and must not replace one that is.
        if (reports.averageFillPrice > 0) child.averageFillPrice = reports.averageFillPrice;
        child.add_kind("execution");
      });
  if (!executions_read) return std::unexpected(executions_read.error());
  if (gone()) return stop();

  auto orders_next = [](auto& stream) { return next_order_item(stream, follow_up_wait(kStreamItemBudget)); };
  auto completed = tws::tws_completed_orders(*client, true);
  if (!completed)
    return std::unexpected("IBKR completed-order reconciliation request failed: " + completed.error().display());
  auto completed_read = collect(*completed, orders_next, "IBKR completed-order reconciliation failed: ",
                                [&](const tws::OrdersItem& item) {
                                  const auto* data = std::get_if<tws::TwsOrderData>(&item.value);
                                  if (data == nullptr) return;
                                  auto entry = evidence.find(data->order.order_ref);
                                  if (entry == evidence.end() || !counts_for(data->order.account, *account)) return;
                                  ChildEvidence& child = entry->second;
                                  // The id from an execution is kept, and a negative id is not
                                  // taken, so that the target's own id can still serve as the
                                  // fallback in the final record.
                                  if (!child.orderId && data->order.order_id >= 0) child.orderId = data->order.order_id;
                                  child.brokerStatus = data->order_state.status;
                                  // Whatever its status, a completed order carries what it filled,
                                  // also shares whose executions are not reported yet.
                                  const double size = sizes[entry->first];
                                  const double figure = data->order.filled_quantity;
                                  const bool unreadable =
                                      std::find(data->unreadable_fields.begin(), data->unreadable_fields.end(),
                                                "filled_quantity") != data->unreadable_fields.end();
                                  // The figure can raise the executed quantity but not lower it,
                                  // and is capped at the size asked for. With size 100 and 60
                                  // executed, a readable figure of 100 gives 100 and one of 40
                                  // leaves 60.
                                  if (fill_readable(figure, unreadable, size))
                                    child.filledQuantity = std::max(child.filledQuantity, std::min(figure, size));
                                  if (!data->order_state.completed_time.empty()) {
                                    // A completion time this host cannot read leaves the reconciliation
                                    // time in its place.
                                    if (auto at = parse_completion_time(data->order_state.completed_time))
                                      child.completedAt = at;
                                  }
                                  child.add_kind("completed_order");
                                });
  if (!completed_read) return std::unexpected(completed_read.error());
  if (gone()) return stop();

  // Read last, so for a child found in both order streams the open order's id and status replace
  // those of the completed one. The filled quantity and the completion time stay as they were.
  auto open = tws::tws_all_open_orders(*client);
  if (!open) return std::unexpected("IBKR open-order reconciliation request failed: " + open.error().display());
  auto open_read = collect(*open, orders_next, "IBKR open-order reconciliation failed: ",
                           [&](const tws::OrdersItem& item) {
                             const auto* data = std::get_if<tws::TwsOrderData>(&item.value);
                             if (data == nullptr) return;
                             auto entry = evidence.find(data->order.order_ref);
                             if (entry == evidence.end() || !counts_for(data->order.account, *account)) return;
                             ChildEvidence& child = entry->second;
                             child.orderId = data->order_id;
                             child.brokerStatus = data->order_state.status;
                             child.add_kind("open_order");
                           });
  if (!open_read) return std::unexpected(open_read.error());

  client->call_bus_shutdown();
  // Taken after the streams have been read, so a completion time filled in from it is not earlier
  // than the evidence.
  const auto now = std::chrono::time_point_cast<records::Instant::duration>(std::chrono::system_clock::now());
  auto list = ibkr_reconciliation_status(request.orders, evidence, now);
  // The client goes before the lock is released, the same order that the early returns get from
  // destruction.
  client.reset();
  lock->release();
  return list;
}

}  // namespace kestrova::ibkr
