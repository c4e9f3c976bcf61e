/*
 * Defines the plain value types that the serializers declared at the end turn into JSON. Each
 * record shape is a template, so both brokers share one field list and differ in the type of the
 * order id; structs derived from the child and progress templates add the contract details for one
 * of them. Child results are nested in an execution result, while progress and evidence records
 * stand on their own.
 */
#pragma once
// Execution results, child-order results, progress messages and reconciliation evidence, in the
// Interactive Brokers form (integer order ids, contract details) and the Longbridge form (text ids).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/records/json_write.h"
#include "app/records/trading_session.h"

namespace kestrova::records {

template <typename OrderId>
struct ChildOrderResultOf {
  std::string childId;
  std::uint64_t sequence = 0;
  // Starts as 0 for an integer id and as an empty text for a string id, so this member alone
  // cannot tell an unset id from those values.
  OrderId orderId{};
  std::string symbol;
  std::string side;
  double requestedQuantity = 0;
  double filledQuantity = 0;
  std::string orderType;
  double limitPrice = 0;
  double averageFillPrice = 0;
  std::string status;
  // An Instant left at its default is the Unix epoch, which format_instant writes as
  // 1970-01-01T00:00:00Z and not as null.
  Instant submittedAt{};
  Instant completedAt{};
  std::optional<std::string> message;
  TradingSession executionSession = TradingSession::Regular;
  std::string route;
};

// The contract members exist only in the derived struct, so code written against
// ChildOrderResultOf cannot reach them.
struct IbkrChildOrderResult : ChildOrderResultOf<std::int32_t> {
  std::string primaryExchange;
  std::int32_t contractId = 0;
};
struct LongbridgeChildOrderResult : ChildOrderResultOf<std::string> {};

// The parameter is the whole child type, not just its order id, so the vectors hold complete
// derived records and the contract members are not sliced away.
template <typename Child>
struct ExecutionResultOf {
  std::string intentId;
  std::string localAccountHash;
  std::string accountEnvironment;
  std::string status;  // "filled" or "failed"
  std::string message;
  std::vector<Child> sellOrders;
  std::vector<Child> buyOrders;
  Instant startedAt{};
  Instant completedAt{};
  TradingSession executionSession = TradingSession::Regular;
};

using IbkrExecutionResult = ExecutionResultOf<IbkrChildOrderResult>;
using LongbridgeExecutionResult = ExecutionResultOf<LongbridgeChildOrderResult>;

template <typename OrderId>
struct ExecutionProgressOf {
  std::string intentId;
  std::string childId;
  std::uint64_t sequence = 0;
  OrderId orderId{};
  std::string symbol;
  std::string side;
  double requestedQuantity = 0;
  double filledQuantity = 0;
  std::string orderType;
  double limitPrice = 0;
  double averageFillPrice = 0;
  std::string status;
  // One moment per message, where a child result has separate submission and completion times.
  Instant at{};
  std::optional<std::string> message;
  TradingSession executionSession = TradingSession::Regular;
  std::string route;
};

struct IbkrExecutionProgress : ExecutionProgressOf<std::int32_t> {
  std::string primaryExchange;
  std::int32_t contractId = 0;
};
struct LongbridgeExecutionProgress : ExecutionProgressOf<std::string> {};

// A default-constructed record already says that nothing is known: status "Unknown", evidence
// "none", zero quantities and no id or completion time. The optionals keep a missing id apart from
// a real 0 or empty text.
template <typename OrderId>
struct ReconciliationEvidenceOf {
  std::string childId;
  std::optional<OrderId> orderId;
  std::string status = "Unknown";
  double filledQuantity = 0;
  double averageFillPrice = 0;
  std::optional<Instant> completedAt;
  std::string evidence = "none";
};

using IbkrReconciliationEvidence = ReconciliationEvidenceOf<std::int32_t>;
using LongbridgeReconciliationEvidence = ReconciliationEvidenceOf<std::string>;

std::string serialize_ibkr_execution_result(const IbkrExecutionResult& result);
std::string serialize_longbridge_execution_result(const LongbridgeExecutionResult& result);
// The functions that take a JsonWriter have the parameter shape that JsonWriter::array calls for
// each element, so they can be passed to it directly.
void serialize_ibkr_child_result(JsonWriter& out, const IbkrChildOrderResult& child);
void serialize_longbridge_child_result(JsonWriter& out, const LongbridgeChildOrderResult& child);
std::string serialize_ibkr_progress(const IbkrExecutionProgress& progress);
std::string serialize_longbridge_progress(const LongbridgeExecutionProgress& progress);
void serialize_ibkr_evidence(JsonWriter& out, const IbkrReconciliationEvidence& evidence);
void serialize_longbridge_evidence(JsonWriter& out, const LongbridgeReconciliationEvidence& evidence);
// The reconcile commands' answer: a bare array of evidence records in the given order.
std::string serialize_ibkr_evidence_list(const std::vector<IbkrReconciliationEvidence>& list);
std::string serialize_longbridge_evidence_list(const std::vector<LongbridgeReconciliationEvidence>& list);

}  // namespace kestrova::records
