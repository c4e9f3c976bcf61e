#pragma once
// Replacing a file without ever losing it: the new content goes to a temporary sibling whose name
// begins with ".", which is flushed to disk and renamed over the target; then the folder is flushed.
// The old file stays in place until the rename replaces it. A temporary file left by a save that
// was killed is removed by the next save of the same file.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace kestrova::platform {

// Writes `bytes` to `target` atomically with the given permission bits. The error text names the
// step that failed and the system's reason.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                       mode_t mode = 0600);
// The same for the file `name` in the open folder `folder_fd` (nothing of the folder's path is
// looked up again).
std::expected<void, std::string> write_file_atomically_at(int folder_fd, const std::string& name, std::string_view bytes,
                                                          mode_t mode = 0600);

// Reads a whole regular file, refusing one larger than `max_bytes` (the error is "too_large").
std::expected<std::string, std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Whether `entry` is a temporary file of a save of `name` ("." + name + ".tmp-" + six characters).
bool is_temporary_sibling(std::string_view entry, std::string_view name);

}  // namespace kestrova::platform
