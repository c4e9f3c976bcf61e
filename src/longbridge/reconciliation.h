#pragma once
// What the broker knows of the page's unresolved child orders: each child's order read by its order id,
// or found first among today's orders by the remark that names the child.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/records/execution_records.h"
#include "app/records/reconciliation_request.h"
#include "longbridge/http.h"
#include "longbridge/orders.h"

namespace kestrova::longbridge {

// The one order of today's list whose remark names the child, none, or
// "Longbridge order reconciliation found duplicate child remarks".
std::expected<std::optional<LongbridgeOrder>, std::string> find_longbridge_order_by_remark(
    const std::vector<LongbridgeOrder>& orders, std::string_view child_id);

// The evidence of one order read from its detail, for a child that asked for `requested` shares.
records::LongbridgeReconciliationEvidence longbridge_order_evidence(std::string child_id, const LongbridgeOrder& order,
                                                                    double requested);

// The command's body once the operation lock is held: configuration, session (refreshed within the
// margin), the account check, at most one list of today's orders, then one detail per target.
boost::asio::awaitable<std::expected<std::vector<records::LongbridgeReconciliationEvidence>, std::string>>
reconcile_longbridge_orders(const HttpAccess& access, records::LongbridgeOrderReconciliationRequest request);

}  // namespace kestrova::longbridge
