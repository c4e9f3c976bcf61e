#pragma once
// Connections with bounded waits to processes on this machine, the only peers of the managed gateway:
// TCP to 127.0.0.1, and Unix-domain sockets.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrova::managed_gateway {

// An open socket, closed with the object.
class LoopbackSocket {
 public:
  LoopbackSocket() = default;
  explicit LoopbackSocket(int fd) : fd_(fd) {}
  LoopbackSocket(LoopbackSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LoopbackSocket& operator=(LoopbackSocket&& other) noexcept;
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket() { close(); }

  void close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  using Deadline = std::chrono::steady_clock::time_point;

  // Writes every byte before the deadline; false on an error, or when the deadline passes first
  // (each wait for room is a poll that ends at the deadline).
  bool send_all(std::string_view bytes, Deadline deadline);
  // Waits for bytes until the deadline (a poll that ends there), then reads at most `limit` bytes
  // into `out` (appended): the count, 0 at the end of the stream, or -1 on an error or when the
  // deadline passed first.
  long receive(std::string& out, std::size_t limit, Deadline deadline);

 private:
  int fd_ = -1;
};

// Connects to 127.0.0.1 at the port, waiting at most `limit`; the error names the cause.
std::expected<LoopbackSocket, std::string> connect_loopback(std::uint16_t port, std::chrono::milliseconds limit);

// The longest path of a Unix-domain socket's address (108 bytes with the terminating NUL).
inline constexpr std::size_t kMaxSocketPath = 107;

// Connects to the Unix-domain stream socket at the path (at most kMaxSocketPath bytes), waiting at
// most `limit` for room in its listener's backlog; the error names the cause.
std::expected<LoopbackSocket, std::string> connect_unix_socket(std::string_view path, std::chrono::milliseconds limit);

// True when something accepts a connection on 127.0.0.1 at the port within `limit`; the connection
// is closed at once.
bool loopback_port_taken(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::milliseconds(300));

}  // namespace kestrova::managed_gateway
