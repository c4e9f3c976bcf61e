// Feeds arbitrary text to the strict readers of the runtime folder's records: every input reads or is
// refused with a reason, never crashes; what reads is written again in the fixed key order and reads
// back to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/records/gateway_records.h"
#include "managed_gateway/runtime_folder.h"

namespace {

template <typename Record, typename Parse, typename Write>
void round_trip(std::string_view text, Parse parse, Write write) {
  auto read = parse(text);
  if (!read) {
    if (read.error().empty()) __builtin_trap();
    return;
  }
  auto again = parse(write(*read));
  if (!again || !(*again == *read)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrova;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<records::GatewayConfig>(text, managed_gateway::parse_gateway_config, records::serialize_gateway_config);
  round_trip<records::GatewayStatus>(text, managed_gateway::parse_gateway_status, records::serialize_gateway_status);
  round_trip<records::GatewayCredentials>(text, managed_gateway::parse_gateway_credentials,
                                          managed_gateway::serialize_gateway_credentials);
  if (auto report = managed_gateway::parse_managed_gateway_report(text)) {
    auto again = managed_gateway::parse_managed_gateway_report(records::serialize_managed_gateway_report(*report));
    if (!again || !(again->config == report->config) || !(again->status == report->status) ||
        again->detectedPaths != report->detectedPaths)
      __builtin_trap();
  }
  return 0;
}
