#pragma once
// The report every managed-gateway command answers: the configuration, the last published status
// judged for freshness, and the IB Gateway installations found on the machine. Writes nothing and
// takes no lock: the files are replaced in one step, so a read finds the old or the new content.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/gateway_services.h"
#include "managed_gateway/runtime_folder.h"

namespace kestrova::managed_gateway {

// A status is fresh while it is less than this many seconds old.
inline constexpr std::uint64_t kStatusFreshSeconds = 16;

using InstallDetector = std::function<std::vector<std::string>()>;

ManagedGatewayReport read_gateway_status(const std::filesystem::path& runtime_dir);
// The same with another installation search (tests) and another clock (seconds since 1970, none
// when the clock reads earlier).
ManagedGatewayReport read_gateway_status(const std::filesystem::path& runtime_dir, const InstallDetector& detect,
                                         std::optional<std::uint64_t> now_seconds);

// The managed-gateway services that the commands and the IBKR snapshot's gate use: the registered
// runtime folder, the status report, and saving, starting and stopping (manager.h).
app::ManagedGatewayServices& managed_gateway_services();

}  // namespace kestrova::managed_gateway
