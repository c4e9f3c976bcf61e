/*
 * Opens a folder one path component at a time, looking each name up relative to the descriptor of
 * the folder before it, so the folder that was checked is the one used afterwards.
 * open_private_folder makes the path absolute and passes it to walk, which yields an open handle,
 * an error, or a new path to start again from. ensure_private_folder runs the same walk with
 * creation on and keeps just the outcome. A FolderHandle owns its descriptor; folder_entries reads
 * through a duplicate and leaves the caller's open.
 */
#include "platform/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

namespace kestrova::platform {
namespace {

using Error = PrivateFolderError;

// The walk met a link of the system's own (root's, above this user's folders): walk again along
// the path it leads to.
struct WalkAgain {
  std::filesystem::path path;
};

std::variant<FolderHandle, Error, WalkAgain> walk(const std::filesystem::path& absolute, bool create) {
  std::vector<std::string> parts;
  for (const auto& part : absolute.relative_path())
    if (!part.empty() && part != ".") parts.push_back(part.string());
  if (parts.empty()) return Error::CannotProtect;
  const uid_t user = ::geteuid();
  FolderHandle current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (current.fd() < 0 || ::fstat(current.fd(), &info) != 0) return Error::CannotProtect;
  // Turns true at the first folder this user owns and stays true. For /home/u/app, / and /home may
  // be root's, u switches it on, and a root-owned app below it is then refused.
  bool users_part = info.st_uid == user;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const char* name = parts[k].c_str();
    const bool last = k + 1 == parts.size();
    if (parts[k] == "..") return Error::CannotProtect;
    if (::fstatat(current.fd(), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return create ? Error::CannotCreate : Error::CannotProtect;
      if (!create) return Error::Missing;
      // EEXIST is no failure: another process may have made the folder since the first look, and
      // the second fstatat judges whatever stands there now.
      if (::mkdirat(current.fd(), name, 0700) != 0 && errno != EEXIST) return Error::CannotCreate;
      if (::fstatat(current.fd(), name, &info, AT_SYMLINK_NOFOLLOW) != 0) return Error::CannotCreate;
    }
    if (S_ISLNK(info.st_mode)) {
      // When the user is root, a system link cannot be told from one of the user's own, so links
      // are refused altogether.
      if (users_part || info.st_uid != 0 || user == 0) return Error::CannotProtect;
      std::filesystem::path prefix = "/";
      // Resolves the path up to and including the link and appends the rest as it was, so the next
      // walk checks that rest itself. With /home -> /var/home, /home/u/app becomes
      // /var/home/u/app.
      for (std::size_t j = 0; j <= k; ++j) prefix /= parts[j];
      char resolved[PATH_MAX];
      if (::realpath(prefix.c_str(), resolved) == nullptr)
        return errno == ENOENT ? (create ? Error::CannotCreate : Error::Missing) : Error::CannotProtect;
      std::filesystem::path again(resolved);
      for (std::size_t j = k + 1; j < parts.size(); ++j) again /= parts[j];
      return WalkAgain{again};
    }
    if (!S_ISDIR(info.st_mode)) return create && !last ? Error::CannotCreate : Error::CannotProtect;
    if (info.st_uid == user) {
      users_part = true;
    } else if (info.st_uid != 0 || users_part) {
      return Error::CannotProtect;  // another user's folder, or the system's inside this user's
    }
    // The folder itself is opened for reading (its files are reached through it); the others
    // only as a place in the path.
    const int flags = (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(current.fd(), name, flags);
    // A folder of the user's own that lacks read permission gets its mode set and one more try,
    // but only when creating.
    if (fd < 0 && last && errno == EACCES && create && info.st_uid == user && ::fchmodat(current.fd(), name, 0700, 0) == 0)
      fd = ::openat(current.fd(), name, flags);
    FolderHandle next(fd);
    struct stat opened {};
    if (next.fd() < 0 || ::fstat(next.fd(), &opened) != 0) return Error::CannotProtect;
    if (opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) return Error::CannotProtect;  // changed meanwhile
    current = std::move(next);
  }
  if (!users_part) return Error::CannotProtect;
  // info still describes the last component here. The mask covers the special bits too, so 02700
  // is reset to 0700 just as 0755 is.
  if (create && (info.st_mode & 07777) != 0700 && ::fchmod(current.fd(), 0700) != 0) return Error::CannotProtect;
  return current;
}

}  // namespace

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  // Without this test, assigning a handle to itself would close the descriptor and then keep its
  // number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FolderHandle, PrivateFolderError> open_private_folder(const std::filesystem::path& folder, bool create) {
  if (folder.empty()) return std::unexpected(create ? Error::CannotCreate : Error::Missing);
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(folder, error).lexically_normal();
  if (error) return std::unexpected(Error::CannotProtect);
  // A few system links in a row (say /home -> var/home) are followed; more is refused.
  for (int walks = 0; walks < 8; ++walks) {
    auto result = walk(path, create);
    if (auto* handle = std::get_if<FolderHandle>(&result)) return std::move(*handle);
    if (auto* failure = std::get_if<Error>(&result)) return std::unexpected(*failure);
    path = std::get<WalkAgain>(result).path;
  }
  return std::unexpected(Error::CannotProtect);
}

std::vector<std::string> folder_entries(int folder_fd) {
  std::vector<std::string> names;
  // closedir closes the descriptor that fdopendir was given, so the listing works on a duplicate.
  const int listing = ::dup(folder_fd);
  if (listing < 0) return names;
  DIR* directory = ::fdopendir(listing);
  // A failed fdopendir has not taken the duplicate over, so it is closed by hand.
  if (directory == nullptr) {
    ::close(listing);
    return names;
  }
  ::rewinddir(directory);  // the duplicate shares its position with the folder's descriptor
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(directory);
  return names;
}

std::expected<void, PrivateFolderError> ensure_private_folder(const std::filesystem::path& folder) {
  auto opened = open_private_folder(folder, true);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

}  // namespace kestrova::platform
