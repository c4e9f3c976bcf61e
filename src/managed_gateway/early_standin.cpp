// Stand-ins until the managed gateway exists: no early mode handles the process, initialisation
// succeeds, and there is nothing to stop.
#include "managed_gateway/early.h"

namespace kestrova::managed_gateway {

bool run_early_cli(const std::vector<std::string>&) { return false; }

std::expected<void, std::string> init_managed_gateway(const std::filesystem::path&) { return {}; }

void mark_desktop_stopped() {}

}  // namespace kestrova::managed_gateway
