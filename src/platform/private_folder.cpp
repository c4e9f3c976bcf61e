#include "platform/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kestrova::platform {

std::expected<void, PrivateFolderError> ensure_private_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return std::unexpected(PrivateFolderError::CannotCreate);
  const std::filesystem::path absolute = folder.lexically_normal();
  // Create each missing component, outermost first.
  std::vector<std::filesystem::path> missing;
  for (auto current = absolute; !current.empty(); current = current.parent_path()) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) == 0) break;
    if (errno != ENOENT) return std::unexpected(PrivateFolderError::CannotCreate);
    missing.push_back(current);
    if (current == current.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(PrivateFolderError::CannotCreate);

  const int fd = ::open(absolute.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PrivateFolderError::CannotProtect);
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
  if (ok && (info.st_mode & 07777) != 0700) ok = ::fchmod(fd, 0700) == 0;
  ::close(fd);
  if (!ok) return std::unexpected(PrivateFolderError::CannotProtect);
  return {};
}

}  // namespace kestrova::platform
