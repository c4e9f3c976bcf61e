/*
 * Reads the gateway's settings, credentials and status from JSON, and writes settings and status
 * back as compact text. Readers describe their keys in tables for read_record; writers emit the
 * same key names for settings and status, so written text fits its reader. The two local write
 * functions append an object to a caller's writer, which lets the single-record serializers and
 * the combined report share them. Credentials are only read here and do not appear in the report.
 */
#include "app/records/gateway_records.h"

#include "app/records/json_write.h"
#include "app/records/record_reader.h"

namespace kestrova::records {
namespace {

// Works both as a whole text and as the value after a key, because begin_object places any comma
// that is due. The keys must stay the same as in read_gateway_config, and the order of the calls
// is the order in the output.
void write_config(JsonWriter& out, const GatewayConfig& c) {
  out.begin_object();
  out.key("gatewayPath").string(c.gatewayPath);
  out.key("mode").string(c.mode);
  out.key("enabled").boolean(c.enabled);
  out.key("desiredRunning").boolean(c.desiredRunning);
  out.key("credentialsSaved").boolean(c.credentialsSaved);
  out.key("acceptPaperNotice").boolean(c.acceptPaperNotice);
  out.end_object();
}

void write_status(JsonWriter& out, const GatewayStatus& s) {
  out.begin_object();
  out.key("phase").string(s.phase);
  out.key("mode").string(s.mode);
  out.key("port").unsigned_integer(s.port);
  out.key("readonlyVerified").boolean(s.readonlyVerified);
  out.key("apiSessionReady").boolean(s.apiSessionReady);
  out.key("checkedAt").unsigned_integer(s.checkedAt);
  // Writes null when there is no suffix, so the key is present in the output either way.
  out.key("accountSuffix").optional_string(s.accountSuffix);
  out.end_object();
}

}  // namespace

json_read::Read<GatewayConfig> read_gateway_config(const json_read::Json& value) {
  using R = GatewayConfig;
  // The last two keys are Defaulted and land in plain bool members that start as false. Optional
  // is used in this file only with a std::optional member.
  static const std::vector<Field<R>> fields = {
      field("gatewayPath", Presence::Required, &R::gatewayPath, json_read::read_string),
      field("mode", Presence::Required, &R::mode, json_read::read_string),
      field("enabled", Presence::Required, &R::enabled, json_read::read_bool),
      field("desiredRunning", Presence::Required, &R::desiredRunning, json_read::read_bool),
      field("credentialsSaved", Presence::Defaulted, &R::credentialsSaved, json_read::read_bool),
      field("acceptPaperNotice", Presence::Defaulted, &R::acceptPaperNotice, json_read::read_bool),
  };
  // The record name given is "Config", not the name of the C++ struct.
  return read_record(value, "Config", fields);
}

json_read::Read<GatewayCredentials> read_gateway_credentials(const json_read::Json& value) {
  using R = GatewayCredentials;
  // The totp key is Defaulted into a plain string, so the result does not show whether the key was
  // left out or sent empty.
  static const std::vector<Field<R>> fields = {
      field("username", Presence::Required, &R::username, json_read::read_string),
      field("password", Presence::Required, &R::password, json_read::read_string),
      field("totp", Presence::Defaulted, &R::totp, json_read::read_string),
  };
  return read_record(value, "Credentials", fields);
}

// The comparison is exact and case-sensitive: "port" gives Port, while "Port" gives Ignored.
StatusField match_status_field(std::string_view key) {
  if (key == "phase") return StatusField::Phase;
  if (key == "mode") return StatusField::Mode;
  if (key == "port") return StatusField::Port;
  if (key == "readonlyVerified") return StatusField::ReadonlyVerified;
  if (key == "apiSessionReady") return StatusField::ApiSessionReady;
  if (key == "checkedAt") return StatusField::CheckedAt;
  if (key == "accountSuffix") return StatusField::AccountSuffix;
  return StatusField::Ignored;
}

json_read::Read<GatewayStatus> read_gateway_status_object(const json_read::Json& value) {
  using R = GatewayStatus;
  // These keys must agree with match_status_field. A key added only to this table would be
  // filtered out below before read_record could see it.
  static const std::vector<Field<R>> fields = {
      field("phase", Presence::Required, &R::phase, json_read::read_string),
      field("mode", Presence::Required, &R::mode, json_read::read_string),
      field("port", Presence::Required, &R::port, json_read::read_u16),
      field("readonlyVerified", Presence::Required, &R::readonlyVerified, json_read::read_bool),
      field("apiSessionReady", Presence::Required, &R::apiSessionReady, json_read::read_bool),
      field("checkedAt", Presence::Required, &R::checkedAt, json_read::read_u64),
      field("accountSuffix", Presence::Optional, &R::accountSuffix, optional_of(json_read::read_string)),
  };
  if (value.is_object()) {
    // Only the keys that the matcher knows are looked at.
    json_read::Json known = json_read::Json::object();
    // Copies the recognised entries into a fresh object and leaves the caller's value untouched.
    // From {"phase":"x","extra":1} only "phase" is passed on.
    for (auto item = value.begin(); item != value.end(); ++item)
      if (match_status_field(item.key()) != StatusField::Ignored) known[item.key()] = item.value();
    return read_record(known, "Status", fields);
  }
  // A value that is not an object has no keys to filter, so it goes to read_record unchanged and
  // gets its result there.
  return read_record(value, "Status", fields);
}

std::string serialize_gateway_config(const GatewayConfig& config) {
  JsonWriter out;
  write_config(out, config);
  return out.take();
}

std::string serialize_gateway_status(const GatewayStatus& status) {
  JsonWriter out;
  write_status(out, status);
  return out.take();
}

std::string serialize_managed_gateway_report(const ManagedGatewayReport& report) {
  JsonWriter out;
  out.begin_object();
  // A key must be followed at once by its value; here write_config supplies that value as a nested
  // object.
  out.key("config");
  write_config(out, report.config);
  out.key("status");
  write_status(out, report.status);
  // An empty list is written as [], because array opens and closes the brackets even when there
  // are no elements.
  out.key("detectedPaths").array(report.detectedPaths,
                                 [](JsonWriter& writer, const std::string& path) { writer.string(path); });
  out.end_object();
  return out.take();
}

}  // namespace kestrova::records
