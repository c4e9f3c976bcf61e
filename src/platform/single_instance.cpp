#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace kestrova::platform {
namespace {

constexpr std::size_t kMaxHandOverBytes = 1 << 20;

bool fill_address(const std::filesystem::path& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, text.c_str(), text.size() + 1);
  return true;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Reads exactly `size` bytes, waiting at most `timeout_ms` for each chunk.
bool read_exact(int fd, void* data, std::size_t size, int timeout_ms) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t count = ::recv(fd, bytes, size, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    bytes += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

// Sends our hand-over to the running instance; true once it acknowledged.
bool hand_over(const std::filesystem::path& socket_path, const HandOver& ours) {
  sockaddr_un address{};
  if (!fill_address(socket_path, &address)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool acknowledged = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string message = SingleInstance::encode(ours);
    const uint32_t size = static_cast<uint32_t>(message.size());
    const unsigned char header[4] = {static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
                                     static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
    char answer = 0;
    acknowledged = write_all(fd, header, 4) && write_all(fd, message.data(), message.size()) &&
                   read_exact(fd, &answer, 1, 5000) && answer == 'A';
  }
  ::close(fd);
  return acknowledged;
}

}  // namespace

std::string SingleInstance::encode(const HandOver& hand_over) {
  return nlohmann::json{{"cwd", hand_over.working_directory}, {"args", hand_over.arguments}}.dump();
}

std::optional<HandOver> SingleInstance::decode(std::string_view bytes) {
  nlohmann::json value = nlohmann::json::parse(bytes, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto cwd = value.find("cwd");
  auto args = value.find("args");
  if (cwd == value.end() || !cwd->is_string() || args == value.end() || !args->is_array()) return std::nullopt;
  HandOver result{cwd->get<std::string>(), {}};
  for (const auto& argument : *args) {
    if (!argument.is_string()) return std::nullopt;
    result.arguments.push_back(argument.get<std::string>());
  }
  return result;
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    const std::filesystem::path& folder, const std::string& identifier, const HandOver& ours, Role* role) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const auto lock_path = folder / (identifier + ".lock");
  const auto socket_path = folder / (identifier + ".sock");
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected("open single-instance lock: " + std::string(std::strerror(errno)));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    if (errno != EWOULDBLOCK) return std::unexpected("lock single-instance file: " + std::string(std::strerror(errno)));
    *role = hand_over(socket_path, ours) ? Role::HandedOver : Role::NoListener;
    return std::unique_ptr<SingleInstance>();
  }
  // We hold the lock, so a socket file left here belongs to an instance that is gone.
  ::unlink(socket_path.c_str());
  sockaddr_un address{};
  int listen_fd = -1;
  if (fill_address(socket_path, &address)) {
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const mode_t previous = ::umask(0177);
    const bool bound = listen_fd >= 0 && ::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::umask(previous);
    if (!bound || ::listen(listen_fd, 8) != 0) {
      if (listen_fd >= 0) ::close(listen_fd);
      listen_fd = -1;
    }
  }
  *role = Role::Primary;
  return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, listen_fd, socket_path));
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) wake_fds_[0] = wake_fds_[1] = -1;
}

SingleInstance::~SingleInstance() {
  if (listener_.joinable()) {
    if (wake_fds_[1] >= 0) (void)!::write(wake_fds_[1], "x", 1);
    listener_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  for (int fd : wake_fds_)
    if (fd >= 0) ::close(fd);
  ::close(lock_fd_);
}

void SingleInstance::listen(std::function<void(HandOver)> on_second_instance) {
  if (listen_fd_ < 0 || listener_.joinable()) return;
  callback_ = std::move(on_second_instance);
  listener_ = std::thread([this] { serve(); });
}

void SingleInstance::serve() {
  while (true) {
    pollfd waiting[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    int ready = ::poll(waiting, wake_fds_[0] >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waiting[1].revents != 0) return;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Only a process of the same user may hand over.
    ucred peer{};
    socklen_t length = sizeof peer;
    bool trusted = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
    unsigned char header[4];
    std::optional<HandOver> received;
    if (trusted && read_exact(client, header, 4, 2000)) {
      const uint32_t size = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | header[3];
      if (size <= kMaxHandOverBytes) {
        std::string message(size, '\0');
        if (read_exact(client, message.data(), size, 2000)) received = decode(message);
      }
    }
    if (received) {
      write_all(client, "A", 1);
      if (callback_) callback_(std::move(*received));
    }
    ::close(client);
  }
}

}  // namespace kestrova::platform
