/*
 * Turns a parsed JSON value into an execution request and the records nested in it. Each reader
 * holds a table that ties a JSON key to a presence rule, a member and a value reader, and hands it
 * to read_record, which does the reading. The request reader sits at the top: its table wraps the
 * three smaller readers in list_of, so nested arrays go through the same mechanism as plain
 * fields.
 */
#include "app/records/execution_request.h"

#include "app/records/record_reader.h"

namespace kestrova::records {

using json_read::read_f64;
using json_read::read_i32;
using json_read::read_string;
using json_read::read_u16;
using json_read::read_u64;
// A constexpr variable at namespace scope has internal linkage, so another source file in this
// namespace can define the same short names without a clash.
constexpr auto kRequired = Presence::Required;
constexpr auto kOptional = Presence::Optional;

// The quoted names are the JSON keys and the member pointers are the destinations. Renaming a
// member leaves the accepted JSON as it is, while changing a quoted name changes what senders must
// supply.
json_read::Read<SignedStrategyExecutionInput> read_signed_strategy_execution_input(const json_read::Json& value) {
  using R = SignedStrategyExecutionInput;
  // Built on the first call and shared by later ones. The language makes this initialisation
  // thread-safe, and the table is const, so it must not depend on the value being read.
  static const std::vector<Field<R>> fields = {
      field("allocationPercent", kRequired, &R::allocationPercent, read_f64),
      field("executionSession", kRequired, &R::executionSession, read_trading_session),
      field("payload", kRequired, &R::payload, read_string),
      field("payloadHash", kRequired, &R::payloadHash, read_string),
      field("signature", kRequired, &R::signature, read_string),
      field("signatureAlgorithm", kRequired, &R::signatureAlgorithm, read_string),
      field("signatureKeyId", kRequired, &R::signatureKeyId, read_string),
  };
  return read_record(value, "SignedStrategyExecutionInput", fields);
}

json_read::Read<SignedExecutionAuthorizationInput> read_signed_execution_authorization_input(const json_read::Json& value) {
  using R = SignedExecutionAuthorizationInput;
  // The same five text keys as in a signed strategy, without the allocation and session, so a
  // change to how signatures are carried has to be made in both tables.
  static const std::vector<Field<R>> fields = {
      field("payload", kRequired, &R::payload, read_string),
      field("payloadHash", kRequired, &R::payloadHash, read_string),
      field("signature", kRequired, &R::signature, read_string),
      field("signatureAlgorithm", kRequired, &R::signatureAlgorithm, read_string),
      field("signatureKeyId", kRequired, &R::signatureKeyId, read_string),
  };
  return read_record(value, "SignedExecutionAuthorizationInput", fields);
}

json_read::Read<ExecutionTargetRequest> read_execution_target_request(const json_read::Json& value) {
  using R = ExecutionTargetRequest;
  static const std::vector<Field<R>> fields = {
      field("symbol", kRequired, &R::symbol, read_string),
      field("targetQuantity", kRequired, &R::targetQuantity, read_f64),
  };
  // The record name passed here matches the struct name, as it does for the other readers in this
  // group.
  return read_record(value, "ExecutionTargetRequest", fields);
}

// The table settles presence and type key by key. It states no numeric range and relates no field
// to another, so code using the result must not take such limits as given.
json_read::Read<IbkrExecutionRequest> read_ibkr_execution_request(const json_read::Json& value) {
  using R = IbkrExecutionRequest;
  // The two kOptional entries, account and fillTimeoutSeconds, point at std::optional members and
  // wrap their reader in optional_of. The three parts belong together: a plain member would have
  // no way to show that nothing was given.
  static const std::vector<Field<R>> fields = {
      field("host", kRequired, &R::host, read_string),
      field("port", kRequired, &R::port, read_u16),
      field("clientId", kRequired, &R::clientId, read_i32),
      field("account", kOptional, &R::account, optional_of(read_string)),
      field("localAccountHash", kRequired, &R::localAccountHash, read_string),
      field("intentId", kRequired, &R::intentId, read_string),
      field("executionSession", kRequired, &R::executionSession, read_trading_session),
      field("executionStrategyIds", kRequired, &R::executionStrategyIds, list_of(read_string)),
      field("executionSymbols", kRequired, &R::executionSymbols, list_of(read_string)),
      field("signedAuthorizations", kRequired, &R::signedAuthorizations, list_of(read_signed_execution_authorization_input)),
      field("signedStrategies", kRequired, &R::signedStrategies, list_of(read_signed_strategy_execution_input)),
      field("targets", kRequired, &R::targets, list_of(read_execution_target_request)),
      field("cashBufferPercent", kRequired, &R::cashBufferPercent, read_f64),
      field("driftPercent", kRequired, &R::driftPercent, read_f64),
      field("maxSingleOrderNotional", kRequired, &R::maxSingleOrderNotional, read_f64),
      field("minimumRebalanceNotional", kRequired, &R::minimumRebalanceNotional, read_f64),
      field("limitPriceBandPercent", kRequired, &R::limitPriceBandPercent, read_f64),
      field("childOrderIntervalSeconds", kRequired, &R::childOrderIntervalSeconds, read_u64),
      field("fillTimeoutSeconds", kOptional, &R::fillTimeoutSeconds, optional_of(read_u64)),
      field("sessionSafetyBufferSeconds", kRequired, &R::sessionSafetyBufferSeconds, read_u64),
  };
  return read_record(value, "IbkrExecutionRequest", fields);
}

}  // namespace kestrova::records
