#pragma once
// An exclusive lock on a file (flock), held while its descriptor stays open and released by the
// kernel when the process ends, however it ends.
#include <expected>
#include <filesystem>

namespace kestrova::platform {

// Opens `path` (created 0600 when missing) close-on-exec, so that no child process inherits the
// lock, and locks it without waiting: the descriptor, or the error number (EWOULDBLOCK while another
// handle, in this process or another, holds it).
std::expected<int, int> lock_file_exclusively(const std::filesystem::path& path);

}  // namespace kestrova::platform
