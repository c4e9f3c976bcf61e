#include "platform/download_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/download_names.h"

namespace kestrova::platform {
namespace {

constexpr int kMaxNumberedNames = 10'000;

std::string system_text(std::string_view step, int error_number) {
  return std::string(step) + ": " + std::strerror(error_number);
}

SaveFailure failure_of(int error_number, const std::filesystem::path& folder, std::string_view step) {
  return {save_problem_of(error_number), folder, system_text(step, error_number)};
}

int system_rename_no_replace(int from_folder, const char* from, int to_folder, const char* to) {
  return ::renameat2(from_folder, from, to_folder, to, RENAME_NOREPLACE);
}

int system_fsync(int fd) { return ::fsync(fd); }

// Closes a descriptor when it goes out of scope.
struct Closing {
  int fd;
  ~Closing() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether the link at `path` is the user's own set-up: the link and the folder holding it belong to the
// user or to the system, and nobody else may write in that folder (so nobody else can swap the link).
bool link_is_users_own(const std::filesystem::path& path) {
  const auto owned = [](const struct stat& info) { return info.st_uid == ::geteuid() || info.st_uid == 0; };
  struct stat link {}, parent {};
  return ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && owned(link) &&
         ::stat(path.parent_path().c_str(), &parent) == 0 && S_ISDIR(parent.st_mode) && owned(parent) &&
         (parent.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Writes all of `bytes`; false with errno set when a write fails (a write that stops short is tried
// again for the rest, so that the disk says why).
bool write_all(const DownloadFileCalls& calls, int fd, const char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t written = calls.write(fd, bytes, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = ENOSPC;
      return false;
    }
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

// Removes `name` from the folder if it is still the file `fd` is open on (not something put in its
// place meanwhile).
void remove_if_same(int folder_fd, const std::string& name, int fd) {
  struct stat opened {}, present {};
  if (::fstat(fd, &opened) == 0 && ::fstatat(folder_fd, name.c_str(), &present, AT_SYMLINK_NOFOLLOW) == 0 &&
      opened.st_dev == present.st_dev && opened.st_ino == present.st_ino)
    ::unlinkat(folder_fd, name.c_str(), 0);
}

enum class Placed { Done, Taken, Unsupported };

// Copies the landed file into a new file `name` of the folder, created by this copy (never through a
// link, never over anything). Taken when the name exists; a failure leaves no part of the file.
std::expected<Placed, SaveFailure> copy_into(int landed_fd, int folder_fd, const std::filesystem::path& folder,
                                              const std::string& name, const DownloadFileCalls& calls) {
  const int target = ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (target < 0) {
    if (errno == EEXIST) return Placed::Taken;
    return std::unexpected(failure_of(errno, folder, "creating " + name));
  }
  Closing closing{target};
  const auto fail = [&](std::string_view step) {
    const int error_number = errno;
    remove_if_same(folder_fd, name, target);
    return std::unexpected(failure_of(error_number, folder, step));
  };
  if (::lseek(landed_fd, 0, SEEK_SET) != 0) return fail("reading the download");
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(landed_fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail("reading the download");
    if (got == 0) break;
    if (!write_all(calls, target, buffer.data(), static_cast<std::size_t>(got))) return fail("writing " + name);
  }
  if (calls.fsync(target) != 0) return fail("flushing " + name);
  closing.fd = -1;
  if (::close(target) != 0) {
    const int error_number = errno;
    ::unlinkat(folder_fd, name.c_str(), 0);
    return std::unexpected(failure_of(error_number, folder, "closing " + name));
  }
  return Placed::Done;
}

}  // namespace

std::string_view save_problem_code(SaveProblem problem) {
  switch (problem) {
    case SaveProblem::FolderUnknown: return "folder_unknown";
    case SaveProblem::FolderCannotBeMade: return "folder_cannot_be_made";
    case SaveProblem::NotAFolder: return "not_a_folder";
    case SaveProblem::NoPermission: return "no_permission";
    case SaveProblem::ReadOnly: return "read_only";
    case SaveProblem::NoSpace: return "no_space";
    case SaveProblem::NoFreeName: return "no_free_name";
    case SaveProblem::Failed: break;
  }
  return "failed";
}

SaveProblem save_problem_of(int error_number) {
  switch (error_number) {
    case EACCES:
    case EPERM: return SaveProblem::NoPermission;
    case EROFS: return SaveProblem::ReadOnly;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return SaveProblem::NoSpace;
    case ENOTDIR:
    case ELOOP: return SaveProblem::NotAFolder;
    default: return SaveProblem::Failed;
  }
}

const DownloadFileCalls& system_download_calls() {
  static const DownloadFileCalls calls{&system_rename_no_replace, &::write, &system_fsync};
  return calls;
}

std::expected<FolderHandle, SaveFailure> open_download_folder(const std::filesystem::path& folder) {
  const auto open_folder = [&](bool follow) {
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  };
  int fd = open_folder(false);
  // O_NOFOLLOW with O_DIRECTORY answers a link with ELOOP or ENOTDIR, depending on the system.
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
      std::error_code error;
      std::filesystem::create_directories(folder, error);
      if (error)
        return std::unexpected(SaveFailure{SaveProblem::FolderCannotBeMade, folder, "making the folder: " + error.message()});
      fd = open_folder(false);
    } else if (S_ISLNK(info.st_mode) && link_is_users_own(folder)) {
      fd = open_folder(true);
    } else if (!S_ISDIR(info.st_mode)) {
      return std::unexpected(SaveFailure{SaveProblem::NotAFolder, folder, "the download folder is not a folder of the user's own"});
    } else {
      fd = open_folder(false);  // made meanwhile
    }
  }
  if (fd < 0) return std::unexpected(failure_of(errno, folder, "opening the folder"));
  return FolderHandle(fd);
}

std::expected<std::filesystem::path, SaveFailure> move_into_download_folder(
    int landing_fd, const std::filesystem::path& landing, const std::string& landed_name, std::uint64_t expected_bytes,
    int folder_fd, const std::filesystem::path& folder, const std::string& name, const DownloadFileCalls& calls) {
  const int landed = ::openat(landing_fd, landed_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (landed < 0) {
    const int error_number = errno;
    ::unlinkat(landing_fd, landed_name.c_str(), 0);
    return std::unexpected(failure_of(error_number, landing, "opening the download"));
  }
  Closing closing{landed};
  bool moved = false;
  // The landed file is removed on every way out but a rename, which took it away already.
  struct Cleanup {
    int folder;
    const std::string& name;
    const bool& moved;
    ~Cleanup() {
      if (!moved) ::unlinkat(folder, name.c_str(), 0);
    }
  } cleanup{landing_fd, landed_name, moved};

  struct stat info {};
  if (::fstat(landed, &info) != 0) return std::unexpected(failure_of(errno, landing, "reading the download"));
  if (!S_ISREG(info.st_mode))
    return std::unexpected(SaveFailure{SaveProblem::Failed, landing, "the download is not a regular file"});
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size != expected_bytes)
    return std::unexpected(SaveFailure{size < expected_bytes ? SaveProblem::NoSpace : SaveProblem::Failed, landing,
                                       "the download holds " + std::to_string(size) + " of " +
                                           std::to_string(expected_bytes) + " bytes"});
  if (calls.fsync(landed) != 0) return std::unexpected(failure_of(errno, landing, "flushing the download"));

  bool copying = false;
  for (int number = 0; number <= kMaxNumberedNames; ++number) {
    const std::string candidate = numbered_download_name(name, number);
    if (!copying) {
      if (calls.rename_no_replace(landing_fd, landed_name.c_str(), folder_fd, candidate.c_str()) == 0) {
        moved = true;
        calls.fsync(folder_fd);  // a folder some file systems cannot flush is no reason to fail the save
        return folder / candidate;
      }
      if (errno == EEXIST) continue;
      // Another file system (EXDEV), or one without a rename that never replaces (EINVAL): copied.
      // Any other reason is met again by the copy, which tells it.
      copying = true;
    }
    auto placed = copy_into(landed, folder_fd, folder, candidate, calls);
    if (!placed) return std::unexpected(placed.error());
    if (*placed == Placed::Done) {
      calls.fsync(folder_fd);
      return folder / candidate;
    }
  }
  return std::unexpected(SaveFailure{SaveProblem::NoFreeName, folder, "every numbered name of " + name + " is taken"});
}

SaveFailure landing_failure(int landing_fd, const std::filesystem::path& landing, std::uint64_t expected_bytes,
                            std::string engine_error) {
  // The engine removes what it wrote when it fails, so the folder is asked whether a file of that size
  // would fit now: a probe file is made and given the space, then removed.
  const std::string probe = ".space-probe";
  const int fd = ::openat(landing_fd, probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failure_of(errno, landing, "the landing folder cannot be written in (" + engine_error + ")");
  int error_number = expected_bytes > 0 ? ::posix_fallocate(fd, 0, static_cast<off_t>(expected_bytes)) : 0;
  ::close(fd);
  ::unlinkat(landing_fd, probe.c_str(), 0);
  if (error_number == EOPNOTSUPP || error_number == EINVAL) {
    struct statvfs space {};
    error_number = ::fstatvfs(landing_fd, &space) == 0 &&
                           static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize < expected_bytes
                       ? ENOSPC
                       : 0;
  }
  if (error_number != 0 && save_problem_of(error_number) != SaveProblem::Failed)
    return failure_of(error_number, landing, "the download does not fit (" + engine_error + ")");
  return {SaveProblem::Failed, landing, std::move(engine_error)};
}

void clear_landing_folder(int landing_fd) {
  for (const auto& entry : folder_entries(landing_fd)) ::unlinkat(landing_fd, entry.c_str(), 0);
}

}  // namespace kestrova::platform
