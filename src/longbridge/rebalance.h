#pragma once
// One signed execution request carried out on the Longbridge account: the plan checked and prepared
// on a first execution snapshot, then every sell child before any buy child, each planned on a fresh
// snapshot, submitted (once more with the same client request id when the outcome of the first
// submission is unknown), followed to its end or its fill deadline, cancelled when it has not ended,
// and settled once the positions show its fill; the positions are compared with the frozen targets
// at the end. Progress records go to the page as each child is accepted and as it finishes.
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/broker_services.h"
#include "app/records/execution_records.h"
#include "app/records/execution_request.h"
#include "ibkr/longbridge_plan.h"
#include "ibkr/signed_payloads.h"
#include "longbridge/orders.h"
#include "longbridge/snapshots.h"

namespace kestrova::longbridge {

inline constexpr const char* kOutcomeUnknown = "; Longbridge order submission outcome remains unknown";
inline constexpr const char* kResubmissionUnknown =
    "; Longbridge order submission outcome remains unknown after an idempotent retry";
// Added to the text of a submission whose answer did not say whether the broker took the order, when
// today's orders show that it did not.
inline constexpr const char* kNoOrderTaken =
    "; today's Longbridge orders hold no order of this child, so none was placed";

// The run, with the operation lock already held by the caller. An error text means that no order of
// this run was accepted by the broker; once one was, every stop is a result with status "failed".
boost::asio::awaitable<std::expected<records::LongbridgeExecutionResult, std::string>> execute_longbridge_rebalance(
    const BrokerAccess& access, ibkr::TrustedSigningKeys keys, records::IbkrExecutionRequest request,
    app::ProgressChannel progress);

records::LongbridgeChildOrderResult build_longbridge_child_result(const ibkr::LongbridgeChildOrder& child,
                                                                  std::uint64_t sequence, const LongbridgeOrder& order);

records::LongbridgeExecutionResult build_longbridge_execution_result(
    const ibkr::LongbridgeExecutionPlan& plan, std::string status, std::string message,
    std::vector<records::LongbridgeChildOrderResult> sells, std::vector<records::LongbridgeChildOrderResult> buys,
    records::Instant started_at);

}  // namespace kestrova::longbridge
