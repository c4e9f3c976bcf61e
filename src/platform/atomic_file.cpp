/*
 * Saves files by writing a locked temporary sibling and renaming it over the target, and reads
 * files back with a size limit. A save first sweeps leftovers of earlier saves of the same name,
 * then creates, fills and flushes its own temporary file before the rename. The flock held on that
 * file throughout is what tells a running save from an abandoned one. Everything after opening the
 * folder goes through its descriptor.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "platform/private_folder.h"

namespace kestrova::platform {
namespace {

std::string system_error(std::string_view step) { return std::string(step) + ": " + std::strerror(errno); }

// Sole owner of a descriptor, closed on scope exit; -1 stands for none. Closing also drops the
// flock taken through it, so a lock lasts as long as its Fd.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A write may take only part of the bytes, so the rest is offered again until none is left; an
// interrupted call is repeated. On failure errno is left for the caller's message.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

bool is_temporary_sibling(std::string_view entry, std::string_view name) {
  const std::string prefix = std::string(".").append(name).append(".tmp-");
  // The length must match exactly: for "a.json" the prefix ".a.json.tmp-" has 12 characters, so an
  // entry needs 18. The 6 has to agree with the length random_suffix produces.
  return entry.size() == prefix.size() + 6 && entry.starts_with(prefix);
}

namespace {

// A temporary file is locked by its save for as long as the save runs, so one that can be locked
// belongs to a save that ended without renaming it (killed): it is removed.
void remove_stale_temporaries(int folder_fd, const std::string& name) {
  std::vector<std::string> stale;
  for (const auto& entry : folder_entries(folder_fd)) {
    if (!is_temporary_sibling(entry, name)) continue;
    // O_NONBLOCK keeps the open from waiting on a FIFO that happens to bear such a name, and
    // O_NOFOLLOW refuses a symbolic link.
    Fd file(::openat(folder_fd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    // flock belongs to the open file, not the process, so this attempt also fails against a save
    // running in another thread of this program.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) stale.push_back(entry);
  }
  for (const auto& entry : stale) ::unlinkat(folder_fd, entry.c_str(), 0);
}

std::string random_suffix() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<std::uint64_t> counter{0};
  std::random_device device;
  // The counter term changes with each call, so the mix still varies if the random device repeats
  // its values.
  std::uint64_t value = (std::uint64_t{device()} << 32) ^ device() ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
  std::string suffix;
  for (int k = 0; k < 6; ++k) {
    // Takes base-62 digits from the value, lowest first; the - 1 leaves out the string's closing
    // zero byte.
    suffix.push_back(kLetters[value % (sizeof kLetters - 1)]);
    value /= sizeof kLetters - 1;
  }
  return suffix;
}

}  // namespace

std::expected<void, std::string> write_file_atomically_at(int folder_fd, const std::string& name, std::string_view bytes,
                                                          mode_t mode) {
  remove_stale_temporaries(folder_fd, name);
  std::string temporary;
  int opened = -1;
  // A taken name or a lost lock costs one attempt and a new suffix; other creation errors end the
  // save at once.
  for (int attempt = 0; attempt < 100 && opened < 0; ++attempt) {
    temporary = "." + name + ".tmp-" + random_suffix();
    Fd created(::openat(folder_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (created.get() < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(system_error("create temporary file"));
    }
    // Locked while the save runs; another save's sweep may have removed it in the instant before.
    struct stat info {};
    if (::flock(created.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(created.get(), &info) != 0 || info.st_nlink == 0) continue;
    // Ownership moves out of the loop's Fd, whose destructor would otherwise close the file and
    // drop the lock.
    opened = created.release();
  }
  if (opened < 0) return std::unexpected(std::string("create temporary file: no free name"));
  Fd file(opened);
  auto fail = [&](std::string_view step) {
    // The message is built before the unlink, which may overwrite errno.
    std::string error = system_error(step);
    ::unlinkat(folder_fd, temporary.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  // The file is created with 0600, so it is never more open than that before this point; fchmod
  // sets the wanted bits exactly, without the umask.
  if (::fchmod(file.get(), mode) != 0) return fail("set permissions");
  if (!write_all(file.get(), bytes)) return fail("write temporary file");
  // Flushed before the rename, so that after a crash the target's name does not stand for content
  // that never reached the disk.
  if (::fsync(file.get()) != 0) return fail("flush temporary file");
  // Renamed while still open and locked, so that no sweep takes it for a leftover.
  if (::renameat(folder_fd, temporary.c_str(), folder_fd, name.c_str()) != 0) return fail("replace file");
  ::close(file.release());  // flushed before the rename: a close error changes nothing on disk
  ::fsync(folder_fd);
  return {};
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                       mode_t mode) {
  // A bare name such as "settings.json" has no parent path, so the current folder is opened
  // instead.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  Fd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return std::unexpected(system_error("create temporary file"));
  return write_file_atomically_at(directory.get(), target.filename().string(), bytes, mode);
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.get() < 0) return std::unexpected(errno == ENOENT ? std::string("not_found") : system_error("open file"));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(system_error("inspect file"));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  // Refuses early by the reported size; the loop checks again because the file can grow while it
  // is read. Exactly max_bytes is still accepted.
  if (static_cast<std::size_t>(info.st_size) > max_bytes) return std::unexpected(std::string("too_large"));
  std::string content;
  char buffer[16384];
  while (true) {
    ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error("read file"));
    }
    if (count == 0) break;
    if (content.size() + static_cast<std::size_t>(count) > max_bytes) return std::unexpected(std::string("too_large"));
    content.append(buffer, static_cast<std::size_t>(count));
  }
  return content;
}

}  // namespace kestrova::platform
