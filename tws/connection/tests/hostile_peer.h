#pragma once
// A TWS peer for one connection on 127.0.0.1 (ephemeral port) that behaves as a test scripts it:
// it takes the client's handshake bytes, then runs the script on the socket, which may trickle,
// flood, lie or fall silent. Written in C++ for byte-level control; it shares nothing with the
// client but the test's hand-written message bodies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::tws::testing {

class HostilePeer {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // `script` runs once the client's 17 handshake bytes arrived; it should return when `stopped()`.
  explicit HostilePeer(std::function<void(HostilePeer&)> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HostilePeer() {
    stop_ = true;
    thread_.join();
    if (client_ >= 0) ::close(client_);
    ::close(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool stopped() const { return stop_; }

  // Sends bytes as they are; false once the client is gone.
  bool send_raw(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // One whole frame of the client, its payload; empty once stopped or once the client is gone,
  // which end the wait.
  Bytes receive_frame() {
    const Bytes header = receive(4);
    if (header.size() < 4) return {};
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    return receive(length);
  }
  // Ends the connection as a peer that closes its socket.
  void hang_up() { ::shutdown(client_, SHUT_RDWR); }
  static Bytes frame(const Bytes& payload) {
    Bytes out = be32(static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
  // The version reply: "<version>\0<connection time>\0".
  static Bytes reply(const std::string& version, const std::string& time = "20240102 09:30:00 US/Eastern") {
    Bytes out(version.begin(), version.end());
    out.push_back(0);
    out.insert(out.end(), time.begin(), time.end());
    out.push_back(0);
    return out;
  }
  // A protocol-buffer message of `kind` (sent as 200 + kind) with the given body.
  static Bytes proto(std::int32_t kind, const Bytes& body) {
    Bytes out = be32(static_cast<std::uint32_t>(200 + kind));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
  // A text-form message: the id, then NUL-terminated fields.
  static Bytes text(std::int32_t id, const std::vector<std::string>& fields) {
    Bytes out = be32(static_cast<std::uint32_t>(id));
    for (const auto& field : fields) {
      out.insert(out.end(), field.begin(), field.end());
      out.push_back(0);
    }
    return out;
  }
  static Bytes be32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  }
  // Waits, or returns early once stopped.
  void pause(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (!stop_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 private:
  Bytes receive(std::size_t count) {
    Bytes out;
    while (out.size() < count && !stop_) {
      pollfd readable{client_, POLLIN, 0};
      if (::poll(&readable, 1, 50) <= 0) continue;
      std::uint8_t buffer[4096];
      const ssize_t n = ::recv(client_, buffer, std::min(sizeof buffer, count - out.size()), 0);
      if (n <= 0) return {};
      out.insert(out.end(), buffer, buffer + n);
    }
    return out.size() == count ? out : Bytes();
  }

  void serve() {
    pollfd waiting{listener_, POLLIN, 0};
    while (!stop_ && ::poll(&waiting, 1, 50) <= 0) {
    }
    if (stop_) return;
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client_ < 0) return;
    std::uint8_t handshake[17];
    std::size_t got = 0;
    while (got < sizeof handshake && !stop_) {
      pollfd readable{client_, POLLIN, 0};
      if (::poll(&readable, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(client_, handshake + got, sizeof handshake - got, 0);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    if (!stop_) script_(*this);
    // Stays connected until the test ends, as a stuck peer does.
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::function<void(HostilePeer&)> script_;
  int listener_ = -1;
  int client_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kestrova::tws::testing
