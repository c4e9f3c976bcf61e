/*
 * Declares the execution request as value types, with one reader for each record type. The request
 * owns its nested lists of authorizations, strategies and targets, so it can be copied and kept
 * after the JSON it came from is gone. Members start at zero, empty or Closed until a reader or
 * caller sets them.
 */
#pragma once
// The signed execution request of both brokers' execute commands, as the page sends it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/json_read.h"
#include "app/records/trading_session.h"

namespace kestrova::records {

struct SignedStrategyExecutionInput {
  double allocationPercent = 0;
  // Starts as Closed, unlike the result records, which start as Regular, so a request built by
  // hand does not claim an open session unless one is set.
  TradingSession executionSession = TradingSession::Closed;
  // Kept as text and not as a nested record, so its characters are not rearranged by parsing and
  // writing it again; the hash and signature travel beside it.
  std::string payload;
  std::string payloadHash;
  std::string signature;
  std::string signatureAlgorithm;
  std::string signatureKeyId;
  // Compares member by member, doubles with ==, so a NaN makes a record unequal even to its own
  // copy.
  bool operator==(const SignedStrategyExecutionInput&) const = default;
};

struct SignedExecutionAuthorizationInput {
  std::string payload;
  std::string payloadHash;
  std::string signature;
  std::string signatureAlgorithm;
  std::string signatureKeyId;
  bool operator==(const SignedExecutionAuthorizationInput&) const = default;
};

struct ExecutionTargetRequest {
  std::string symbol;
  double targetQuantity = 0;
  bool operator==(const ExecutionTargetRequest&) const = default;
};

struct IbkrExecutionRequest {
  std::string host;
  // Sixteen unsigned bits hold exactly the port range 0 to 65535.
  std::uint16_t port = 0;
  std::int32_t clientId = 0;
  std::optional<std::string> account;
  std::string localAccountHash;
  std::string intentId;
  TradingSession executionSession = TradingSession::Closed;
  std::vector<std::string> executionStrategyIds;
  std::vector<std::string> executionSymbols;
  std::vector<SignedExecutionAuthorizationInput> signedAuthorizations;
  std::vector<SignedStrategyExecutionInput> signedStrategies;
  std::vector<ExecutionTargetRequest> targets;
  double cashBufferPercent = 0;
  double driftPercent = 0;
  double maxSingleOrderNotional = 0;
  double minimumRebalanceNotional = 0;
  double limitPriceBandPercent = 0;
  std::uint64_t childOrderIntervalSeconds = 0;
  // Optional so that a timeout that was not given stays distinct from a timeout of 0 seconds.
  std::optional<std::uint64_t> fillTimeoutSeconds;
  std::uint64_t sessionSafetyBufferSeconds = 0;
  bool operator==(const IbkrExecutionRequest&) const = default;
};

json_read::Read<IbkrExecutionRequest> read_ibkr_execution_request(const json_read::Json& value);
json_read::Read<SignedStrategyExecutionInput> read_signed_strategy_execution_input(const json_read::Json& value);
json_read::Read<SignedExecutionAuthorizationInput> read_signed_execution_authorization_input(const json_read::Json& value);
json_read::Read<ExecutionTargetRequest> read_execution_target_request(const json_read::Json& value);

}  // namespace kestrova::records
