#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace kestrova::platform {
namespace {

std::string system_error(std::string_view step) { return std::string(step) + ": " + std::strerror(errno); }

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

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                       mode_t mode) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::string pattern = (folder / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  Fd file(::mkostemp(name.data(), O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(system_error("create temporary file"));
  const std::string temporary(name.data());
  auto fail = [&](std::string_view step) {
    std::string error = system_error(step);
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  if (::fchmod(file.get(), mode) != 0) return fail("set permissions");
  if (!write_all(file.get(), bytes)) return fail("write temporary file");
  if (::fsync(file.get()) != 0) return fail("flush temporary file");
  if (::close(file.release()) != 0) return fail("close temporary file");
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail("replace file");
  Fd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) ::fsync(directory.get());
  return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.get() < 0) return std::unexpected(errno == ENOENT ? std::string("not_found") : system_error("open file"));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(system_error("inspect file"));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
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
