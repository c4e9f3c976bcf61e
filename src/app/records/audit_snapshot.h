#pragma once
// The page's counts-only summary of its workspace, written to `execution-state-audit.json`.
#include <cstdint>
#include <string>

#include "app/json_read.h"

namespace kestrova::records {

struct ExecutionAuditSnapshot {
  std::uint8_t schemaVersion = 0;
  std::string writtenAt;
  std::uint64_t allocationCount = 0;
  std::uint64_t enabledAllocationCount = 0;
  std::uint64_t automationEnabledCount = 0;
  std::uint64_t pendingIntentCount = 0;
  std::uint64_t activeSignalCount = 0;
  std::string brokerHost;
  std::uint16_t brokerPort = 0;
  bool operator==(const ExecutionAuditSnapshot&) const = default;
};

json_read::Read<ExecutionAuditSnapshot> read_execution_audit_snapshot(const json_read::Json& value);
// One compact object with the nine keys in order.
std::string serialize_execution_audit_snapshot(const ExecutionAuditSnapshot& snapshot);

}  // namespace kestrova::records
