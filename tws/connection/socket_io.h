#pragma once
// The raw TCP layer of a TWS connection: resolving and connecting with a time-out that shutdown can
// cut short, frame reads that keep a partial frame across receive time-outs, and whole-buffer writes
// that never raise SIGPIPE.
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tws/codec/errors.h"
#include "tws/codec/wire.h"

namespace kestrova::tws {

IoError io_error_from_errno(int err);
// True for the errors after which the socket can carry nothing more.
bool is_connection_loss(IoErrorKind kind);

// Wakes a sleeping reconnection and any connect in progress; one per connection.
class Interrupter {
 public:
  Interrupter();
  ~Interrupter();
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;
  void interrupt();
  bool interrupted() const;
  // Sleeps for `delay` unless interrupted; false when interrupted.
  bool sleep_for(std::chrono::milliseconds delay) const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// One owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Splits "host:port" (or "[v6]:port"). Error when there is no port.
std::expected<std::pair<std::string, std::string>, IoError> split_address(std::string_view address);

// Resolves the address and connects to each result in order, keeping the first that connects. Each
// attempt ends after `timeout` or when `interrupter` fires. The socket comes back blocking, close-on-exec,
// with a 1 s receive time-out and the given no-delay setting.
std::expected<Fd, IoError> connect_tcp(std::string_view address, bool no_delay, std::chrono::milliseconds timeout,
                                       const Interrupter* interrupter,
                                       std::chrono::milliseconds send_timeout = std::chrono::milliseconds(10000));

// Writes every byte (MSG_NOSIGNAL), retrying interrupted and partial writes.
std::expected<void, IoError> write_all(int fd, const std::uint8_t* data, std::size_t size);

// Reads frames from a socket. A receive time-out in the middle of a frame keeps what has arrived,
// so the next call resumes exactly where the stream stopped.
class FrameReader {
 public:
  // The payload of the next complete frame, or the read error (Io WouldBlock after the receive
  // time-out; Io UnexpectedEof when the peer closed; Io InvalidData for an oversized length).
  // With a deadline, a peer that keeps sending a frame a little at a time is cut off when it
  // passes: Io TimedOut.
  std::expected<Bytes, TwsError> read_frame(
      int fd, std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // Forgets a partial frame (after the socket was replaced).
  void clear() { splitter_ = FrameSplitter(); }
  std::size_t buffered() const { return splitter_.buffered(); }

 private:
  FrameSplitter splitter_;
};

}  // namespace kestrova::tws
