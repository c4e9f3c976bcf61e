/*
 * Plain value types that say which orders to look up at each broker, with the functions that read
 * them from JSON. A request carries a list of targets; the two families differ mainly in the order
 * id, a 32-bit number in one and text in the other. Each reader gives either a complete value or
 * an error, so the result has to be tested before it is used.
 */
#pragma once
// The reconciliation requests of both brokers: the account and the child orders to look up.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/json_read.h"

namespace kestrova::records {

struct OrderReconciliationTarget {
  std::string childId;
  // Absent is kept apart from 0; such a target is still identified by its childId.
  std::optional<std::int32_t> orderId;
  double requestedQuantity = 0;
  // Compares member by member, so quantities must match as exact doubles, and a NaN quantity makes
  // a target unequal to itself.
  bool operator==(const OrderReconciliationTarget&) const = default;
};

struct IbkrOrderReconciliationRequest {
  std::string host;
  std::uint16_t port = 0;
  std::int32_t clientId = 0;
  std::optional<std::string> account;
  std::string localAccountHash;
  std::vector<OrderReconciliationTarget> orders;
  bool operator==(const IbkrOrderReconciliationRequest&) const = default;
};

struct LongbridgeOrderReconciliationTarget {
  std::string childId;
  std::optional<std::string> orderId;
  double requestedQuantity = 0;
  bool operator==(const LongbridgeOrderReconciliationTarget&) const = default;
};

struct LongbridgeOrderReconciliationRequest {
  std::string localAccountHash;
  std::vector<LongbridgeOrderReconciliationTarget> orders;
  bool operator==(const LongbridgeOrderReconciliationRequest&) const = default;
};

json_read::Read<IbkrOrderReconciliationRequest> read_ibkr_order_reconciliation_request(const json_read::Json& value);
json_read::Read<OrderReconciliationTarget> read_order_reconciliation_target(const json_read::Json& value);
json_read::Read<LongbridgeOrderReconciliationRequest> read_longbridge_order_reconciliation_request(const json_read::Json& value);
json_read::Read<LongbridgeOrderReconciliationTarget> read_longbridge_order_reconciliation_target(const json_read::Json& value);

}  // namespace kestrova::records
