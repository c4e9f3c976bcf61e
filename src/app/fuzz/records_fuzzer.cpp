// Feeds arbitrary JSON to the readers of the page's records and arbitrary text to the sign-in URL
// check: every input reads or is refused with a text, and what reads writes back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/records/audit_snapshot.h"
#include "app/records/execution_request.h"
#include "app/records/gateway_records.h"
#include "app/records/reconciliation_request.h"
#include "app/stores/desktop_session.h"
#include "app/web_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kestrova::app::check_desktop_login_url(text, "https://service.example");
  (void)kestrova::app::is_valid_desktop_session(std::string(text));
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  using namespace kestrova::records;
  (void)read_ibkr_execution_request(value);
  (void)read_ibkr_order_reconciliation_request(value);
  (void)read_longbridge_order_reconciliation_request(value);
  (void)read_gateway_config(value);
  (void)read_gateway_credentials(value);
  (void)read_gateway_status_object(value);
  (void)read_trading_session(value);
  if (auto snapshot = read_execution_audit_snapshot(value)) {
    // The written form always parses.
    const auto written = nlohmann::json::parse(serialize_execution_audit_snapshot(*snapshot), nullptr, false);
    if (written.is_discarded()) __builtin_trap();
  }
  return 0;
}
