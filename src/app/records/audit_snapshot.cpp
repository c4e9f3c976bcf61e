/*
 * Reads the audit record from JSON and writes it back as text. Reading goes through a table that
 * pairs each key with a member and a typed reader, while writing names the keys one by one, so a
 * new member needs an entry in both.
 */
#include "app/records/audit_snapshot.h"

#include "app/records/json_write.h"
#include "app/records/record_reader.h"

namespace kestrova::records {

json_read::Read<ExecutionAuditSnapshot> read_execution_audit_snapshot(const json_read::Json& value) {
  using R = ExecutionAuditSnapshot;
  constexpr auto kRequired = Presence::Required;
  // Built on the first call and shared by later ones. The reader sets the range of its member:
  // read_u16 refuses a port of 70000 instead of cutting it to 4464.
  static const std::vector<Field<R>> fields = {
      field("schemaVersion", kRequired, &R::schemaVersion, json_read::read_u8),
      field("writtenAt", kRequired, &R::writtenAt, json_read::read_string),
      field("allocationCount", kRequired, &R::allocationCount, json_read::read_u64),
      field("enabledAllocationCount", kRequired, &R::enabledAllocationCount, json_read::read_u64),
      field("automationEnabledCount", kRequired, &R::automationEnabledCount, json_read::read_u64),
      field("pendingIntentCount", kRequired, &R::pendingIntentCount, json_read::read_u64),
      field("activeSignalCount", kRequired, &R::activeSignalCount, json_read::read_u64),
      field("brokerHost", kRequired, &R::brokerHost, json_read::read_string),
      field("brokerPort", kRequired, &R::brokerPort, json_read::read_u16),
  };
  return read_record(value, "ExecutionAuditSnapshot", fields);
}

// The keys are written in the order of these calls, which matches the table above.
std::string serialize_execution_audit_snapshot(const ExecutionAuditSnapshot& s) {
  JsonWriter out;
  out.begin_object();
  out.key("schemaVersion").unsigned_integer(s.schemaVersion);
  out.key("writtenAt").string(s.writtenAt);
  out.key("allocationCount").unsigned_integer(s.allocationCount);
  out.key("enabledAllocationCount").unsigned_integer(s.enabledAllocationCount);
  out.key("automationEnabledCount").unsigned_integer(s.automationEnabledCount);
  out.key("pendingIntentCount").unsigned_integer(s.pendingIntentCount);
  out.key("activeSignalCount").unsigned_integer(s.activeSignalCount);
  out.key("brokerHost").string(s.brokerHost);
  out.key("brokerPort").unsigned_integer(s.brokerPort);
  out.end_object();
  return out.take();
}

}  // namespace kestrova::records
