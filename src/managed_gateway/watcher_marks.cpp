// The desktop program's watcher towards the watchdog (early.h): the lock it holds while it keeps a
// host, and the stop it marks. A library of its own, so that the small watcher program takes
// nothing else of the managed gateway.
#include <cerrno>
#include <optional>

#include "managed_gateway/early.h"
#include "platform/atomic_file.h"
#include "platform/lock_file.h"
#include "platform/private_folder.h"

namespace kestrova::managed_gateway {

namespace fs = std::filesystem;

bool hold_host_watcher_lock(const fs::path& app_data_dir) {
  static std::optional<int> held;
  if (held) return true;
  const fs::path folder = app_data_dir / "managed-gateway";
  if (!platform::ensure_private_folder(folder)) return false;
  if (auto fd = platform::lock_file_exclusively(folder / kHostWatcherLock)) {
    held = *fd;
    return true;
  }
  return false;
}

void mark_host_restarts_stopped(const fs::path& app_data_dir) {
  const fs::path folder = app_data_dir / "managed-gateway";
  std::error_code error;
  if (fs::symlink_status(folder, error).type() != fs::file_type::directory) return;
  (void)platform::write_file_atomically(folder / "desktop-stopped", "host_restart_budget_exhausted");
}

}  // namespace kestrova::managed_gateway
