/*
 * Reads the requests that ask what became of earlier orders, one form for each broker. A request
 * reader covers the connection or account keys and passes each entry of "orders" to its target
 * reader through list_of. Both target forms have the same keys and differ in the type of the order
 * id: a 32-bit integer in one, a text in the other.
 */
#include "app/records/reconciliation_request.h"

#include "app/records/record_reader.h"

namespace kestrova::records {

using json_read::read_f64;
using json_read::read_i32;
using json_read::read_string;
using json_read::read_u16;
constexpr auto kRequired = Presence::Required;
constexpr auto kOptional = Presence::Optional;

json_read::Read<OrderReconciliationTarget> read_order_reconciliation_target(const json_read::Json& value) {
  using R = OrderReconciliationTarget;
  // The order id may be missing while childId may not, so a target can name an order that has no
  // broker id, and childId is the identifier to rely on. The evidence records keep their order id
  // optional in the same way.
  static const std::vector<Field<R>> fields = {
      field("childId", kRequired, &R::childId, read_string),
      field("orderId", kOptional, &R::orderId, optional_of(read_i32)),
      field("requestedQuantity", kRequired, &R::requestedQuantity, read_f64),
  };
  return read_record(value, "OrderReconciliationTarget", fields);
}

json_read::Read<IbkrOrderReconciliationRequest> read_ibkr_order_reconciliation_request(const json_read::Json& value) {
  using R = IbkrOrderReconciliationRequest;
  // The connection keys host, port and clientId are required, while account is an optional text.
  static const std::vector<Field<R>> fields = {
      field("host", kRequired, &R::host, read_string),
      field("port", kRequired, &R::port, read_u16),
      field("clientId", kRequired, &R::clientId, read_i32),
      field("account", kOptional, &R::account, optional_of(read_string)),
      field("localAccountHash", kRequired, &R::localAccountHash, read_string),
      field("orders", kRequired, &R::orders, list_of(read_order_reconciliation_target)),
  };
  return read_record(value, "IbkrOrderReconciliationRequest", fields);
}

json_read::Read<LongbridgeOrderReconciliationTarget> read_longbridge_order_reconciliation_target(const json_read::Json& value) {
  using R = LongbridgeOrderReconciliationTarget;
  // Only the reader inside optional_of differs from the integer form, and it must match the
  // member's type.
  static const std::vector<Field<R>> fields = {
      field("childId", kRequired, &R::childId, read_string),
      field("orderId", kOptional, &R::orderId, optional_of(read_string)),
      field("requestedQuantity", kRequired, &R::requestedQuantity, read_f64),
  };
  return read_record(value, "LongbridgeOrderReconciliationTarget", fields);
}

json_read::Read<LongbridgeOrderReconciliationRequest> read_longbridge_order_reconciliation_request(const json_read::Json& value) {
  using R = LongbridgeOrderReconciliationRequest;
  // This form has no host, port or client id: the account hash and the orders are the whole
  // request.
  static const std::vector<Field<R>> fields = {
      field("localAccountHash", kRequired, &R::localAccountHash, read_string),
      field("orders", kRequired, &R::orders, list_of(read_longbridge_order_reconciliation_target)),
  };
  return read_record(value, "LongbridgeOrderReconciliationRequest", fields);
}

}  // namespace kestrova::records
