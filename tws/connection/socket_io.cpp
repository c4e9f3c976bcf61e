/*
 * Opens TCP connections, writes whole buffers and reads whole frames on POSIX sockets, turning
 * errno values into IoError kinds that callers can act on. connect_tcp resolves an address, tries
 * the results in turn through connect_one and sets time-outs on the socket that succeeds;
 * write_all and FrameReader then work on that blocking socket. An Interrupter is an event
 * descriptor polled beside a pending connect or a delay, so another thread can cut either short.
 */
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

IoError io_error_from_errno(int err) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two constants differ; with equal values the duplicate case label
    // would not compile.
    case EWOULDBLOCK:
#endif
      kind = IoErrorKind::WouldBlock;
      break;
    case ETIMEDOUT: kind = IoErrorKind::TimedOut; break;
    case ECONNRESET: kind = IoErrorKind::ConnectionReset; break;
    case ECONNABORTED: kind = IoErrorKind::ConnectionAborted; break;
    case EPIPE: kind = IoErrorKind::BrokenPipe; break;
    case ENOTCONN: kind = IoErrorKind::NotConnected; break;
    case ECONNREFUSED: kind = IoErrorKind::ConnectionRefused; break;
    default: break;
  }
  return IoError{kind, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"};
}

// These kinds make the dispatcher reconnect. WouldBlock and ConnectionRefused are not among them:
// the first is a mere time-out, the second a failed attempt to connect.
bool is_connection_loss(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::TimedOut:
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::BrokenPipe:
    case IoErrorKind::UnexpectedEof:
    case IoErrorKind::NotConnected:
      return true;
    default:
      return false;
  }
}

// Closes the descriptor held so far before taking the new one, so `fd` must not be the one already
// held. A negative value leaves the object empty.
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

// Polls without waiting and does not read the counter, so asking does not clear the interruption.
bool Interrupter::interrupted() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// True when the whole delay passed, false when it was interrupted. The deadline is fixed at the
// start, so a signal that ends poll early does not lengthen the delay.
bool Interrupter::sleep_for(std::chrono::milliseconds delay) const {
  const auto deadline = std::chrono::steady_clock::now() + delay;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return !interrupted();
    pollfd p{fd_, POLLIN, 0};
    // poll takes an int, so a long wait is cut to 1 << 30 ms and the loop waits again for the
    // rest.
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (rc > 0) return false;
    if (rc < 0 && errno != EINTR) return !interrupted();
  }
}

std::expected<std::pair<std::string, std::string>, IoError> split_address(std::string_view address) {
  // The last colon separates the port, because an IPv6 host has colons of its own; its brackets
  // are removed below, as getaddrinfo does not accept them. "host:80" gives "host" and "80", while
  // "host:" is refused.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= address.size()) {
    return std::unexpected(IoError{IoErrorKind::InvalidData, "invalid socket address"});
  }
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{host, std::string(address.substr(colon + 1))};
}

namespace {

// Connects without blocking, so that poll can watch the socket, the time limit and the interrupter
// together, and returns the socket in blocking mode.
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
      if (left.count() <= 0) return std::unexpected(IoError{IoErrorKind::TimedOut, "connection timed out"});
      pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {interrupter ? interrupter->fd() : -1, POLLIN, 0}};
      const int rc = ::poll(fds, interrupter ? 2 : 1, static_cast<int>(left.count()));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error_from_errno(errno));
      }
      // Looked at before the socket, so a shutdown wins even if the connection completes at the
      // same moment.
      if (interrupter && (fds[1].revents & POLLIN)) {
        return std::unexpected(IoError{IoErrorKind::Interrupted, "connection attempt cancelled by shutdown"});
      }
      if (fds[0].revents != 0) break;
    }
    // A writable socket means only that the attempt is over. SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(io_error_from_errno(errno));
    if (err != 0) return std::unexpected(io_error_from_errno(err));
  }
  // Back to blocking mode: the receive and send time-outs set by connect_tcp have an effect only
  // on blocking calls.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(io_error_from_errno(errno));
  return fd;
}

}  // namespace

std::expected<Fd, IoError> connect_tcp(std::string_view address, bool no_delay, std::chrono::milliseconds timeout,
                                       const Interrupter* interrupter, std::chrono::milliseconds send_timeout) {
  auto parts = split_address(address);
  if (!parts) return std::unexpected(parts.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  const int rc = ::getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &results);
  if (rc != 0 || results == nullptr) {
    if (results) ::freeaddrinfo(results);
    return std::unexpected(IoError{IoErrorKind::NotFound, "could not resolve to any addresses"});
  }
  std::expected<Fd, IoError> last = std::unexpected(IoError{IoErrorKind::NotFound, "could not resolve to any addresses"});
  for (const addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
    last = connect_one(ai, timeout, interrupter);
    // After a failure the next address is tried, each with the full time-out, so two silent
    // addresses can take twice as long. A cancelled attempt ends the loop, and otherwise the error
    // of the last address is returned.
    if (last || last.error().kind == IoErrorKind::Interrupted) break;
  }
  ::freeaddrinfo(results);
  if (!last) return last;
  // A recv that waits for one second without data fails with EAGAIN, which gives the reader a
  // regular chance to look at its deadline or at a shutdown request.
  const timeval receive_timeout{1, 0};
  if (::setsockopt(last->get(), SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout) != 0) {
    return std::unexpected(io_error_from_errno(errno));
  }
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. Zero would mean
  // no limit.
  const timeval send_limit{static_cast<time_t>(send_timeout.count() / 1000),
                           static_cast<suseconds_t>((send_timeout.count() % 1000) * 1000)};
  if (::setsockopt(last->get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit) != 0) {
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
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE that could end the
    // process. After an error, part of the buffer may already have been sent.
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError{IoErrorKind::WriteZero, "failed to write whole buffer"});
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<Bytes, TwsError> FrameReader::read_frame(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Bytes from an earlier recv may already hold a complete frame, so the splitter is asked
    // first. Such a frame is returned without touching the socket, even past the deadline.
    auto next = splitter_.next();
    if (!next) return std::unexpected(next.error());
    if (*next) return std::move(**next);
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(TwsError(IoError{IoErrorKind::TimedOut, "the frame did not arrive in time"}));
    std::uint8_t chunk[1 << 16];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Includes the receive time-out as WouldBlock. Bytes already fed stay in the splitter, so a
      // later call can go on with a half-received frame.
      return std::unexpected(TwsError(io_error_from_errno(errno)));
    }
    if (n == 0) return std::unexpected(TwsError(IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"}));
    splitter_.feed(ByteView(chunk, static_cast<std::size_t>(n)));
  }
}

}  // namespace kestrova::tws
