#pragma once
// The managed gateway's part in start-up and quit.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrova::managed_gateway {

// Runs a managed-gateway mode of the process when the first argument after the program path asks
// for one (`--desktop-watchdog`, `--gateway-paper-experiment`); true when it handled the process.
bool run_early_cli(const std::vector<std::string>& arguments);

// Prepares the managed gateway at start-up (runtime folder, lock, supervisor). An error code ends
// start-up.
std::expected<void, std::string> init_managed_gateway(const std::filesystem::path& app_data_dir);

// Writes the stop marker and stops the managed gateway; every failure is ignored.
void mark_desktop_stopped();

}  // namespace kestrova::managed_gateway
