/*
 * Builds a status report by merging the saved configuration with what the supervisor last
 * published in "status.json", then adds the detected installations. The configuration decides
 * first: while it does not ask for a running gateway, the published file is not read at all.
 * Otherwise the published status is kept, but downgraded to "recovering" when it is too old or
 * belongs to another mode. The service object at the end forwards the application's interface to
 * these free functions.
 */
#include "managed_gateway/status_report.h"

#include <chrono>

#include "managed_gateway/detection.h"
#include "managed_gateway/manager.h"
#include "platform/atomic_file.h"

namespace kestrova::managed_gateway {
namespace {

std::optional<std::uint64_t> clock_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The calls are qualified because an unqualified name would find the member itself and not the
// free function.
class StatusServices : public app::ManagedGatewayServices {
 public:
  std::expected<ManagedGatewayReport, std::string> save_gateway_settings(
      const GatewayConfig& settings, const std::optional<GatewayCredentials>& credentials) override {
    return managed_gateway::save_gateway_settings(settings, credentials, {});
  }
  std::expected<ManagedGatewayReport, std::string> start_managed_gateway() override {
    return managed_gateway::start_managed_gateway({});
  }
  std::expected<ManagedGatewayReport, std::string> stop_managed_gateway() override {
    return managed_gateway::stop_managed_gateway({});
  }
  std::optional<std::filesystem::path> gateway_runtime_dir() override { return managed_gateway::gateway_runtime_dir(); }
  ManagedGatewayReport read_gateway_status(const std::filesystem::path& runtime_dir) override {
    return managed_gateway::read_gateway_status(runtime_dir);
  }
};

}  // namespace

ManagedGatewayReport read_gateway_status(const std::filesystem::path& runtime_dir) {
  return read_gateway_status(runtime_dir, [] { return detect_gateway_installs(); }, clock_seconds());
}

ManagedGatewayReport read_gateway_status(const std::filesystem::path& runtime_dir, const InstallDetector& detect,
                                         std::optional<std::uint64_t> now_seconds) {
  ManagedGatewayReport report;
  report.config = read_gateway_config(runtime_dir);
  if (!report.config.desiredRunning) {
    report.status = new_gateway_status("stopped", report.config);
  } else {
    std::optional<GatewayStatus> published;
    // A file that cannot be read within 1 MiB or does not parse counts as no status, and "stopped"
    // takes its place.
    if (auto text = platform::read_file(runtime_dir / "status.json", 1048576)) {
      if (auto status = parse_gateway_status(*text)) published = std::move(*status);
    }
    GatewayStatus status = published ? std::move(*published) : new_gateway_status("stopped", report.config);
    bool fresh = true;
    if (now_seconds) {
      // A status stamped later than the clock gets age 0, as the unsigned subtraction would wrap.
      // Age 15 is fresh, 16 is not; without a clock the age is not judged.
      const std::uint64_t age = *now_seconds > status.checkedAt ? *now_seconds - status.checkedAt : 0;
      fresh = age < kStatusFreshSeconds;
    }
    const bool same_mode = status.mode == report.config.mode && status.port == gateway_api_port(report.config.mode);
    if (!same_mode || !fresh) {
      // The readiness flags are cleared with the phase, so an outdated status cannot report a
      // usable session.
      status.phase = "recovering";
      status.readonlyVerified = false;
      status.apiSessionReady = false;
    }
    report.status = std::move(status);
  }
  report.detectedPaths = detect();
  return report;
}

app::ManagedGatewayServices& managed_gateway_services() {
  static StatusServices services;
  return services;
}

}  // namespace kestrova::managed_gateway
