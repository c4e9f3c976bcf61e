#pragma once
// A loopback TCP peer, or one on a Unix-domain socket, for tests: each accepted connection runs the
// next handler of its script (the last one repeats) on the peer's thread. Its framing is written
// here, apart from the product's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrova::managed_gateway::testing {

class ScriptedPeer {
 public:
  using Handler = std::function<void(int fd)>;

  explicit ScriptedPeer(std::vector<Handler> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // Listens on a Unix-domain socket at the path instead (a file left there is replaced).
  ScriptedPeer(std::vector<Handler> script, const std::string& path) : script_(std::move(script)), path_(path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return accepted_; }

  // Helpers for handlers.
  static std::string read_line(int fd, std::size_t limit = 1 << 20) {
    std::string line;
    char c;
    while (line.size() < limit && ::recv(fd, &c, 1, 0) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line + "<no line feed>";
  }
  static std::string read_exactly(int fd, std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
      const ssize_t n = ::recv(fd, bytes.data() + got, count - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }
  // Everything until the other side closes (or 10 s pass).
  static std::string read_all(int fd) {
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string bytes;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
  }
  static void write(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Waits until the other side closes the connection (or 10 s pass).
  static void wait_closed(int fd) { read_all(fd); }
  // A peer that stalls by dripping: sends the bytes one at a time, `pause` apart, until they run out,
  // the other side has closed, or 15 s have passed.
  static void trickle(int fd, std::string_view bytes, std::chrono::milliseconds pause) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (char c : bytes) {
      if (std::chrono::steady_clock::now() > give_up || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(pause);
    }
  }

 private:
  void run() {
    std::size_t next = 0;
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      const auto& handler = script_[std::min(next, script_.size() - 1)];
      ++next;
      handler(fd);
      ::close(fd);
    }
  }

  std::vector<Handler> script_;
  std::string path_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
};

}  // namespace kestrova::managed_gateway::testing
