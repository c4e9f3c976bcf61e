/*
 * Writes execution results, progress reports and reconciliation evidence as JSON text for two
 * brokers. What both have in common sits in templates over the order id type, and the functions
 * per broker add what differs. Keys are written in the order of the calls, and one JsonWriter is
 * passed down by reference, so each helper continues where its caller stopped.
 */
#include "app/records/execution_records.h"

#include "app/records/snapshot_records.h"

namespace kestrova::records {
namespace {

// The overloads let the templates below write an order id without knowing its type: a number goes
// to integer() and a text to string(), so the ids 42 and "42" stay apart.
void order_id(JsonWriter& out, std::int32_t id) { out.integer(id); }
void order_id(JsonWriter& out, const std::string& id) { out.string(id); }
void order_id(JsonWriter& out, const std::optional<std::int32_t>& id) {
  // An empty id still writes a null, because the caller has already written the key and a value
  // must follow.
  if (id) out.integer(*id); else out.null();
}
void order_id(JsonWriter& out, const std::optional<std::string>& id) { out.optional_string(id); }

// Writes only the members, without begin_object and end_object, so that the caller can add keys of
// its own before it closes the object.
template <typename OrderId>
void child_core(JsonWriter& out, const ChildOrderResultOf<OrderId>& c) {
  out.key("childId").string(c.childId);
  out.key("sequence").unsigned_integer(c.sequence);
  // The key stands alone because order_id is a free function that writes the value; nothing may be
  // written between the two.
  out.key("orderId");
  order_id(out, c.orderId);
  out.key("symbol").string(c.symbol);
  out.key("side").string(c.side);
  out.key("requestedQuantity").decimal(c.requestedQuantity);
  out.key("filledQuantity").decimal(c.filledQuantity);
  out.key("orderType").string(c.orderType);
  out.key("limitPrice").decimal(c.limitPrice);
  out.key("averageFillPrice").decimal(c.averageFillPrice);
  out.key("status").string(c.status);
  out.key("submittedAt").instant(c.submittedAt);
  out.key("completedAt").instant(c.completedAt);
  out.key("message").optional_string(c.message);
  out.key("executionSession");
  serialize_trading_session(out, c.executionSession);
  out.key("route").string(c.route);
}

// Like child_core it leaves the object open. It carries the intentId itself and a single time, at,
// where a child result has submittedAt and completedAt.
template <typename OrderId>
void progress_core(JsonWriter& out, const ExecutionProgressOf<OrderId>& p) {
  out.key("intentId").string(p.intentId);
  out.key("childId").string(p.childId);
  out.key("sequence").unsigned_integer(p.sequence);
  out.key("orderId");
  order_id(out, p.orderId);
  out.key("symbol").string(p.symbol);
  out.key("side").string(p.side);
  out.key("requestedQuantity").decimal(p.requestedQuantity);
  out.key("filledQuantity").decimal(p.filledQuantity);
  out.key("orderType").string(p.orderType);
  out.key("limitPrice").decimal(p.limitPrice);
  out.key("averageFillPrice").decimal(p.averageFillPrice);
  out.key("status").string(p.status);
  out.key("at").instant(p.at);
  out.key("message").optional_string(p.message);
  out.key("executionSession");
  serialize_trading_session(out, p.executionSession);
  out.key("route").string(p.route);
}

// child is the writer for the orders of both lists and must write one complete object per call.
// Result only needs the members named here, so one body serves both brokers.
template <typename Result, typename ChildWriter>
std::string write_result(const Result& r, ChildWriter child) {
  JsonWriter out;
  out.begin_object();
  out.key("intentId").string(r.intentId);
  out.key("localAccountHash").string(r.localAccountHash);
  out.key("accountEnvironment").string(r.accountEnvironment);
  out.key("status").string(r.status);
  out.key("message").string(r.message);
  out.key("sellOrders").array(r.sellOrders, child);
  out.key("buyOrders").array(r.buyOrders, child);
  out.key("startedAt").instant(r.startedAt);
  out.key("completedAt").instant(r.completedAt);
  out.key("executionSession");
  serialize_trading_session(out, r.executionSession);
  out.end_object();
  return out.take();
}

template <typename OrderId>
void evidence(JsonWriter& out, const ReconciliationEvidenceOf<OrderId>& e) {
  out.begin_object();
  out.key("childId").string(e.childId);
  out.key("orderId");
  order_id(out, e.orderId);
  out.key("status").string(e.status);
  out.key("filledQuantity").decimal(e.filledQuantity);
  out.key("averageFillPrice").decimal(e.averageFillPrice);
  // The time may be none here, unlike completedAt in a child result.
  out.key("completedAt").optional_instant(e.completedAt);
  out.key("evidence").string(e.evidence);
  out.end_object();
}

template <typename List, typename Writer>
std::string write_list(const List& list, Writer writer) {
  JsonWriter out;
  out.array(list, writer);
  return out.take();
}

}  // namespace

void serialize_ibkr_child_result(JsonWriter& out, const IbkrChildOrderResult& child) {
  out.begin_object();
  child_core(out, child);
  out.key("primaryExchange").string(child.primaryExchange);
  out.key("contractId").integer(child.contractId);
  out.end_object();
}

void serialize_longbridge_child_result(JsonWriter& out, const LongbridgeChildOrderResult& child) {
  out.begin_object();
  child_core(out, child);
  out.end_object();
}

std::string serialize_ibkr_execution_result(const IbkrExecutionResult& result) {
  // The writer passed here sets the shape of each child, so result and writer must belong to the
  // same broker.
  return write_result(result, serialize_ibkr_child_result);
}

std::string serialize_longbridge_execution_result(const LongbridgeExecutionResult& result) {
  return write_result(result, serialize_longbridge_child_result);
}

std::string serialize_ibkr_progress(const IbkrExecutionProgress& progress) {
  JsonWriter out;
  out.begin_object();
  progress_core(out, progress);
  out.key("primaryExchange").string(progress.primaryExchange);
  out.key("contractId").integer(progress.contractId);
  out.end_object();
  return out.take();
}

std::string serialize_longbridge_progress(const LongbridgeExecutionProgress& progress) {
  JsonWriter out;
  out.begin_object();
  progress_core(out, progress);
  out.end_object();
  return out.take();
}

// These plain functions give the template a name that write_list can take as its writer, with the
// order id type already fixed.
void serialize_ibkr_evidence(JsonWriter& out, const IbkrReconciliationEvidence& e) { evidence(out, e); }
void serialize_longbridge_evidence(JsonWriter& out, const LongbridgeReconciliationEvidence& e) { evidence(out, e); }

std::string serialize_ibkr_evidence_list(const std::vector<IbkrReconciliationEvidence>& list) {
  return write_list(list, serialize_ibkr_evidence);
}
std::string serialize_longbridge_evidence_list(const std::vector<LongbridgeReconciliationEvidence>& list) {
  return write_list(list, serialize_longbridge_evidence);
}

}  // namespace kestrova::records
