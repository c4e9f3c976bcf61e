/*
 * Opens stream connections to local listeners, over TCP on the loopback address or over a Unix
 * socket path, and moves bytes with a deadline on each operation. Both connectors hand back a
 * blocking socket; sending and receiving therefore first poll for readiness and then make a call
 * that does not wait. Deadlines use the steady clock, so changes of the system time do not affect
 * them.
 */
#include "managed_gateway/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestrova::managed_gateway {

// Closes the descriptor held so far and leaves the other object with -1, so each descriptor has
// one owner. The self-check keeps a socket assigned to itself from being closed.
LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void LoopbackSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks it closed, so a repeated call does nothing and cannot close a number the system has
  // since given to another file.
  fd_ = -1;
}

namespace {

// Waits until the socket is ready for `events` or the deadline passes: true when ready (or in
// error, which the following call reports). Only the deadline or readiness ends the wait.
bool wait_ready(int fd, short events, LoopbackSocket::Deadline deadline) {
  while (true) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // Rounded up, so that a wait never ends before the deadline and spins.
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd waiting{fd, events, 0};
    // Capped at 60000 ms to fit poll's int argument; a longer wait simply takes another round.
    // With 0.3 ms left it waits 1 ms, where 0 would return at once.
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(millis, 60000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;
  }
}

}  // namespace

// The deadline covers the whole text, however many pieces it takes. False can mean that a part has
// already gone out, so the stream cannot be resumed at a message boundary. Empty text succeeds
// without touching the socket.
bool LoopbackSocket::send_all(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    if (!wait_ready(fd_, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process. MSG_DONTWAIT keeps a full buffer from blocking past the deadline.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Appends the bytes of one successful read, which may be fewer than the limit. Returns their
// number, 0 when the peer has closed (or the limit is 0), and -1 on an error or at the deadline.
long LoopbackSocket::receive(std::string& out, std::size_t limit, Deadline deadline) {
  if (limit == 0) return 0;
  const std::size_t before = out.size();
  out.resize(before + limit);
  ssize_t got;
  while (true) {
    if (!wait_ready(fd_, POLLIN, deadline)) {
      got = -1;
      break;
    }
    got = ::recv(fd_, out.data() + before, limit, MSG_DONTWAIT);
    if (got >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
  }
  // Cuts off the unused room: with 4 bytes before, a limit of 10 and 6 received, the text grows to
  // 14 and ends at 10. After a failure it is as before.
  out.resize(before + (got > 0 ? static_cast<std::size_t>(got) : 0));
  return got < 0 ? -1 : static_cast<long>(got);
}

std::expected<LoopbackSocket, std::string> connect_loopback(std::uint16_t port, std::chrono::milliseconds limit) {
  LoopbackSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.is_open()) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Non-blocking, so the call returns with EINPROGRESS and the limit can be applied while polling.
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(std::string("connect: ") + std::strerror(errno));
    if (!wait_ready(socket.fd(), POLLOUT, std::chrono::steady_clock::now() + limit))
      return std::unexpected(std::string("connect: timed out"));
    int error = 0;
    socklen_t length = sizeof error;
    // Writable only means the attempt is over; SO_ERROR tells whether it succeeded.
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return std::unexpected(std::string("connect: ") + std::strerror(error));
  }
  // Blocking mode is restored for the caller; only the connect needed it off.
  const int flags = ::fcntl(socket.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(std::string("fcntl: ") + std::strerror(errno));
  // Sends small messages at once instead of holding them back to be joined. A failure here is
  // ignored, as it costs only delay.
  const int one = 1;
  ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return socket;
}

std::expected<LoopbackSocket, std::string> connect_unix_socket(std::string_view path, std::chrono::milliseconds limit) {
  sockaddr_un address{};
  static_assert(sizeof address.sun_path > kMaxSocketPath);
  // A path containing a zero byte would be cut short there and name another socket.
  if (path.empty() || path.size() > kMaxSocketPath || path.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("connect: invalid socket path"));
  address.sun_family = AF_UNIX;
  // The address was zeroed and is longer than the longest path allowed, so the copy stays
  // zero-terminated.
  path.copy(address.sun_path, path.size());
  LoopbackSocket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.is_open()) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  // A blocking connect waits while the listener's backlog is full, for at most the socket's send
  // time-out: set to what is left before the deadline, and set again after a signal or an early end
  // of the wait, it ends the connect at the deadline.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Must come before the option is set: a time-out of zero would mean waiting without limit.
    if (left <= 0) return std::unexpected(std::string("connect: timed out"));
    // Split into seconds and microseconds: 1500000 becomes 1 s and 500000 µs.
    timeval wait{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0)
      return std::unexpected(std::string("setsockopt: ") + std::strerror(errno));
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return socket;
    if (errno != EINTR && errno != EAGAIN) return std::unexpected(std::string("connect: ") + std::strerror(errno));
  }
}

// Every failure reads as not taken, a time-out included. A port that is bound but not listening
// refuses the connection and so counts as free.
bool loopback_port_taken(std::uint16_t port, std::chrono::milliseconds limit) {
  return connect_loopback(port, limit).has_value();
}

}  // namespace kestrova::managed_gateway
