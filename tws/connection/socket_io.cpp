#include "tws/connection/socket_io.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrova::tws {

std::string_view io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::ConnectionAborted: return "ConnectionAborted";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::ConnectionRefused: return "ConnectionRefused";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::NotFound: return "NotFound";
    case IoKind::Other: return "Other";
  }
  return "Other";
}

IoError io_error_from_errno(int err) {
  IoKind kind = IoKind::Other;
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      kind = IoKind::WouldBlock;
      break;
    case ETIMEDOUT: kind = IoKind::TimedOut; break;
    case ECONNRESET: kind = IoKind::ConnectionReset; break;
    case ECONNABORTED: kind = IoKind::ConnectionAborted; break;
    case EPIPE: kind = IoKind::BrokenPipe; break;
    case ENOTCONN: kind = IoKind::NotConnected; break;
    case ECONNREFUSED: kind = IoKind::ConnectionRefused; break;
    default: break;
  }
  return IoError{kind, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")", err};
}

bool is_connection_loss(IoKind kind) {
  switch (kind) {
    case IoKind::TimedOut:
    case IoKind::ConnectionReset:
    case IoKind::ConnectionAborted:
    case IoKind::BrokenPipe:
    case IoKind::UnexpectedEof:
    case IoKind::NotConnected:
      return true;
    default:
      return false;
  }
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Interrupter::Interrupter() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Interrupter::~Interrupter() {
  if (fd_ >= 0) ::close(fd_);
}

void Interrupter::interrupt() {
  const std::uint64_t one = 1;
  // The counter stays non-zero: every later wait returns at once.
  [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
}

bool Interrupter::interrupted() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool Interrupter::sleep_for(std::chrono::milliseconds delay) const {
  const auto deadline = std::chrono::steady_clock::now() + delay;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return !interrupted();
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (rc > 0) return false;
    if (rc < 0 && errno != EINTR) return !interrupted();
  }
}

std::expected<std::pair<std::string, std::string>, IoError> split_address(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= address.size()) {
    return std::unexpected(IoError{IoKind::InvalidData, "invalid socket address", 0});
  }
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{host, std::string(address.substr(colon + 1))};
}

namespace {

std::expected<Fd, IoError> connect_one(const addrinfo* ai, std::chrono::milliseconds timeout,
                                       const Interrupter* interrupter) {
  Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
  if (!fd) return std::unexpected(io_error_from_errno(errno));
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(io_error_from_errno(errno));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(IoError{IoKind::TimedOut, "connection timed out", ETIMEDOUT});
      pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {interrupter ? interrupter->fd() : -1, POLLIN, 0}};
      const int rc = ::poll(fds, interrupter ? 2 : 1, static_cast<int>(left.count()));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error_from_errno(errno));
      }
      if (interrupter && (fds[1].revents & POLLIN)) {
        return std::unexpected(IoError{IoKind::Interrupted, "connection attempt cancelled by shutdown", 0});
      }
      if (fds[0].revents != 0) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(io_error_from_errno(errno));
    if (err != 0) return std::unexpected(io_error_from_errno(err));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(io_error_from_errno(errno));
  return fd;
}

}  // namespace

std::expected<Fd, IoError> connect_tcp(std::string_view address, bool no_delay, std::chrono::milliseconds timeout,
                                       const Interrupter* interrupter) {
  auto parts = split_address(address);
  if (!parts) return std::unexpected(parts.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  const int rc = ::getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &results);
  if (rc != 0 || results == nullptr) {
    if (results) ::freeaddrinfo(results);
    return std::unexpected(IoError{IoKind::NotFound, "could not resolve to any addresses", 0});
  }
  std::expected<Fd, IoError> last = std::unexpected(IoError{IoKind::NotFound, "could not resolve to any addresses", 0});
  for (const addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
    last = connect_one(ai, timeout, interrupter);
    if (last || last.error().kind == IoKind::Interrupted) break;
  }
  ::freeaddrinfo(results);
  if (!last) return last;
  const timeval receive_timeout{1, 0};
  if (::setsockopt(last->get(), SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout) != 0) {
    return std::unexpected(io_error_from_errno(errno));
  }
  const int nd = no_delay ? 1 : 0;
  if (::setsockopt(last->get(), IPPROTO_TCP, TCP_NODELAY, &nd, sizeof nd) != 0) {
    return std::unexpected(io_error_from_errno(errno));
  }
  return last;
}

std::expected<void, IoError> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError{IoKind::WriteZero, "failed to write whole buffer", 0});
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, IoError> FrameReader::read_frame(int fd) {
  auto announced = [&]() -> std::uint32_t {
    return (std::uint32_t{buffer_[0]} << 24) | (std::uint32_t{buffer_[1]} << 16) | (std::uint32_t{buffer_[2]} << 8) |
           std::uint32_t{buffer_[3]};
  };
  for (;;) {
    if (buffer_.size() >= 4) {
      const std::uint32_t length = announced();
      if (length > kMaxPayload) {
        return std::unexpected(IoError{IoKind::InvalidData,
                                       "frame length " + std::to_string(length) + " exceeds the limit of " +
                                           std::to_string(kMaxPayload) + " bytes",
                                       0});
      }
      if (buffer_.size() >= 4 + std::size_t{length}) {
        std::vector<std::uint8_t> payload(buffer_.begin() + 4, buffer_.begin() + 4 + length);
        buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + length);
        return payload;
      }
    }
    // Read only what the current frame still needs, so bytes of the next frame stay in the socket.
    std::size_t want = 4 - std::min<std::size_t>(buffer_.size(), 4);
    if (buffer_.size() >= 4) want = 4 + std::size_t{announced()} - buffer_.size();
    want = std::min<std::size_t>(want, 1 << 16);
    std::uint8_t chunk[1 << 16];
    const ssize_t n = ::recv(fd, chunk, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError{IoKind::UnexpectedEof, "failed to fill whole buffer", 0});
    buffer_.insert(buffer_.end(), chunk, chunk + n);
  }
}

}  // namespace kestrova::tws
