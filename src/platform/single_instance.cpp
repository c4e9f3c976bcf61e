/*
 * Lets one process per folder and identifier be the running program and passes the launch data of
 * later ones to it. acquire tries a file lock: the winner writes its pid and socket name into the
 * file and serves that socket on a thread, while a loser reads the line, connects and sends. A
 * message is a 4-byte length, high byte first, then JSON, and is answered with "A". serve gives
 * decoded messages to deliver, which calls the callback or queues them until listen sets one;
 * mutex_ guards both.
 */
#include "platform/single_instance.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

namespace kestrova::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// 1,048,576 bytes of JSON; the 4 length bytes are not counted.
constexpr std::size_t kMaxHandOverBytes = 1 << 20;
// Connections the listener serves at once; beyond that the oldest is dropped, so idle
// connections can delay a hand-over but never block it.
constexpr std::size_t kMaxClients = 16;
// Runs from accept to the complete message and is not extended as bytes arrive.
constexpr auto kClientTime = 2s;
constexpr auto kRetryPause = 100ms;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Not negative, since poll would take that as waiting without end, and capped at a minute so
  // that it fits an int. A remainder below one millisecond becomes 0, which callers treat as
  // expired.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

bool fill_address(const std::filesystem::path& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  const std::string text = path.string();
  // The closing zero must fit as well: sun_path has 108 bytes on Linux, so 107 characters is the
  // longest path accepted.
  if (text.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Sends every byte before the deadline on a non-blocking socket.
bool send_until(int fd, const char* bytes, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a peer that hung up into an EPIPE error; otherwise SIGPIPE would end the
    // process.
    const ssize_t written = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (written > 0) {
      bytes += written;
      size -= static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // Reached when the socket's buffer is full. A poll that times out simply goes round again, and
    // the next remaining_ms of 0 ends the loop.
    pollfd waiting{fd, POLLOUT, 0};
    const int wait = remaining_ms(deadline);
    if (wait == 0) return false;
    if (::poll(&waiting, 1, wait) < 0 && errno != EINTR) return false;
  }
  return true;
}

// Sends our hand-over to the socket named by the lock's holder; true once it acknowledged.
bool hand_over(const std::filesystem::path& socket_path, const HandOver& ours, Clock::time_point deadline) {
  sockaddr_un address{};
  if (!fill_address(socket_path, &address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool acknowledged = false;
  // A UNIX socket connects at once or fails at once (EAGAIN when the holder's queue is full).
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string message = SingleInstance::encode(ours);
    const auto size = static_cast<std::uint32_t>(message.size());
    // High byte first, as serve puts it together again: a size of 300 is sent as 0, 0, 1, 44.
    const char header[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                            static_cast<char>(size)};
    if (send_until(fd, header, 4, deadline) && send_until(fd, message.data(), message.size(), deadline)) {
      for (;;) {
        char answer = 0;
        // The wait for the answer shares the deadline with the sending, so a holder that accepts
        // but stays silent cannot keep this launch beyond it.
        const ssize_t count = ::recv(fd, &answer, 1, 0);
        if (count == 1) {
          acknowledged = answer == 'A';
          break;
        }
        // A count of 0 means the holder closed without answering, for instance because the message
        // did not decode. That is no acknowledgement, and acquire may try again.
        if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        pollfd waiting{fd, POLLIN, 0};
        const int wait = remaining_ms(deadline);
        if (wait == 0) break;
        if (::poll(&waiting, 1, wait) < 0 && errno != EINTR) break;
      }
    }
  }
  ::close(fd);
  return acknowledged;
}

std::string describe_kind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The folder must be a real folder of this user that no one else can write to: whoever can
// change the entries in it can take the lock from under us.
std::optional<std::string> check_folder(const std::filesystem::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    // Makes just this folder, not its parents, and looks at it again so that the checks below also
    // apply to a new one. A folder made by another launch in between ends in the error.
    if (errno != ENOENT || ::mkdir(folder.c_str(), 0700) != 0 || ::lstat(folder.c_str(), &info) != 0)
      return "the runtime folder " + folder.string() + " cannot be used: " + std::strerror(errno);
  }
  if (!S_ISDIR(info.st_mode)) return "the runtime folder " + folder.string() + " is " + describe_kind(info.st_mode);
  if (info.st_uid != ::geteuid()) return "the runtime folder " + folder.string() + " belongs to another user";
  // Reading by others is accepted: 0755 passes, while 0775 is refused for its group write bit.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "the runtime folder " + folder.string() + " may be changed by other users";
  return std::nullopt;
}

// Either fd is open and the receiver must close it, or fd is -1 and problem says why.
struct LockFile {
  int fd = -1;
  std::string problem;  // set when the path is refused
};

// Opens (or creates) the lock file without following a link and without blocking on a pipe.
LockFile open_lock(const std::filesystem::path& path) {
  const std::string refused = "the lock file " + path.string() + " is ";
  const std::string advice = "; remove it and start Kestrova Desktop again";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    // Kept aside because the lstat below may change errno. O_NOFOLLOW makes open fail on a link,
    // and lstat then lets the message say what stands there.
    const int error = errno;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return {-1, refused + describe_kind(info.st_mode) + advice};
    return {-1, "the lock file " + path.string() + " cannot be opened: " + std::strerror(error)};
  }
  struct stat info {};
  // Asks the open descriptor rather than the path, so the answer is about the very file that will
  // be locked.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return {-1, refused + describe_kind(info.st_mode) + advice};
  }
  if (info.st_uid != ::geteuid()) {
    ::close(fd);
    return {-1, refused + "owned by another user" + advice};
  }
  return {fd, {}};
}

// True while `path` still names the file open as `fd` (a launch that locked a file which was
// removed or replaced meanwhile holds nothing).
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat opened {}, named {};
  // Device and inode together identify a file. lstat is used so that a link put in its place does
  // not count as the same file.
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

// The pid serves the message to the user; the socket name is what hand_over connects to.
struct Holder {
  long pid = 0;
  std::string socket_name;
};

// "<pid> <socket name>\n", as the holder wrote it.
std::optional<Holder> read_holder(int fd, const std::string& identifier) {
  char buffer[512];
  const ssize_t count = ::pread(fd, buffer, sizeof buffer - 1, 0);
  // The file is empty between the holder's locking and its writing. acquire treats that like an
  // unreadable line and tries again after a pause.
  if (count <= 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(count));
  const auto blank = text.find(' ');
  const auto end = text.find('\n');
  if (blank == std::string_view::npos || end == std::string_view::npos || end < blank) return std::nullopt;
  Holder holder;
  const auto parsed = std::from_chars(text.data(), text.data() + blank, holder.pid);
  // The whole part before the blank must be a number. "4711 app.4711.sock\n" gives pid 4711 and
  // the socket name; a holder without a socket writes "-" as the name, which fails the checks
  // below.
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + blank) return std::nullopt;
  holder.socket_name = std::string(text.substr(blank + 1, end - blank - 1));
  // Only a socket of ours in the same folder.
  if (holder.socket_name.find('/') != std::string::npos || !holder.socket_name.starts_with(identifier + ".") ||
      !holder.socket_name.ends_with(".sock"))
    return std::nullopt;
  return holder;
}

// Sockets of earlier holders (the lock is ours, so every one of them is gone).
void remove_stale_sockets(const std::filesystem::path& folder, const std::string& identifier) {
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) return;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(identifier + ".") || !name.ends_with(".sock")) continue;
    struct stat info {};
    const auto path = folder / std::string(name);
    // A regular file, a link or another user's socket with a matching name is left alone.
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid()) ::unlink(path.c_str());
  }
  ::closedir(directory);
}

int listen_on(const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  if (!fill_address(socket_path, &address)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  ::unlink(socket_path.c_str());
  // A socket file is created with 0777 less the mask, here 0600, so no moment passes in which
  // others could connect. The mask belongs to the whole process, hence its return right after
  // bind.
  const mode_t previous = ::umask(0177);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(previous);
  if (!bound || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string SingleInstance::encode(const HandOver& hand_over) {
  // Arguments and paths may hold bytes that are not UTF-8, on which dump would throw by default;
  // with this handler they arrive as replacement characters.
  return nlohmann::json{{"cwd", hand_over.working_directory}, {"args", hand_over.arguments}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<HandOver> SingleInstance::decode(std::string_view bytes) {
  // Parsing without exceptions: bad JSON gives a discarded value, which is not an object and so
  // ends in nullopt.
  nlohmann::json value = nlohmann::json::parse(bytes, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto cwd = value.find("cwd");
  auto args = value.find("args");
  if (cwd == value.end() || !cwd->is_string() || args == value.end() || !args->is_array()) return std::nullopt;
  HandOver result{cwd->get<std::string>(), {}};
  for (const auto& argument : *args) {
    // One argument that is not a string rejects the whole message, so the receiver does not act on
    // a shortened list. Unknown keys are ignored.
    if (!argument.is_string()) return std::nullopt;
    result.arguments.push_back(argument.get<std::string>());
  }
  return result;
}

SingleInstance::Outcome SingleInstance::acquire(const std::filesystem::path& folder, const std::string& identifier,
                                                const HandOver& ours, const HandOverOptions& options) {
  if (auto problem = check_folder(folder)) return {Role::Refused, nullptr, *problem};
  const auto lock_path = folder / (identifier + ".lock");
  const auto deadline = Clock::now() + options.deadline;
  long holder_pid = 0;
  for (;;) {
    LockFile lock = open_lock(lock_path);
    if (lock.fd < 0) return {Role::Refused, nullptr, lock.problem};
    // The kernel drops a flock when the last descriptor of that open file is closed, so a holder
    // that crashed leaves the file behind but no lock on it.
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) {
      if (!still_named(lock.fd, lock_path)) {
        // The holder before us removed the file on its way out: lock the new one.
        ::close(lock.fd);
        if (Clock::now() >= deadline) return {Role::Refused, nullptr, "the lock file " + lock_path.string() + " keeps changing"};
        continue;
      }
      // Must come after the lock is won and before our own socket exists: earlier it could remove
      // a live holder's socket, later it would remove ours.
      remove_stale_sockets(folder, identifier);
      const auto socket_path = folder / (identifier + "." + std::to_string(::getpid()) + ".sock");
      const int listen_fd = listen_on(socket_path);
      // Written once the socket is listening, so a launch that reads the name can connect at once.
      // The process is the primary even without a socket and then writes "-".
      const std::string content =
          std::to_string(::getpid()) + " " + (listen_fd >= 0 ? socket_path.filename().string() : std::string("-")) + "\n";
      // Should this fail, later launches find no socket and end with a message: the lock still decides.
      if (::ftruncate(lock.fd, 0) == 0) (void)!::pwrite(lock.fd, content.data(), content.size(), 0);
      // From here on the new object owns the lock and the listening socket, and its destructor
      // releases them.
      return {Role::Primary,
              std::unique_ptr<SingleInstance>(
                  new SingleInstance(lock.fd, lock_path, listen_fd, listen_fd >= 0 ? socket_path : std::filesystem::path())),
              {}};
    }
    const int error = errno;
    // EWOULDBLOCK alone means that someone else has the lock; another error would not go away by
    // waiting.
    if (error != EWOULDBLOCK) {
      ::close(lock.fd);
      return {Role::Refused, nullptr, "the lock file " + lock_path.string() + " cannot be locked: " + std::strerror(error)};
    }
    // Held by another process: that process is the program. Hand over, or end.
    const auto holder = read_holder(lock.fd, identifier);
    ::close(lock.fd);
    // The lock file is closed again in each round and reopened in the next, so when the holder
    // ends, a waiting launch can take the lock and become the primary itself.
    if (holder) {
      holder_pid = holder->pid;
      // One attempt may not use up more than what is left overall: with 300 ms to go and a timeout
      // of 1 s, it ends after 300 ms.
      const auto attempt_end = std::min(deadline, Clock::now() + options.attempt_timeout);
      if (hand_over(folder / holder->socket_name, ours, attempt_end)) return {Role::HandedOver, nullptr, {}};
    }
    // Asked after the attempt, as is the deadline, so a readable holder is tried at least once
    // even when the time allowed is very short.
    if (options.stop_requested && options.stop_requested())
      return {Role::Refused, nullptr, "stopped while waiting for the running Kestrova Desktop to answer"};
    if (Clock::now() >= deadline) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.deadline).count();
      return {Role::Refused, nullptr,
              "Kestrova Desktop is already running" + (holder_pid > 0 ? " (process " + std::to_string(holder_pid) + ")" : std::string()) +
                  " but did not answer within " + std::to_string(seconds) +
                  " s; it may be stopped or busy. No second copy was started."};
    }
    // The shorter of the pause and the time left: with 30 ms to go it sleeps 30 ms, and a negative
    // remainder does not sleep at all.
    std::this_thread::sleep_for(std::min<Clock::duration>(kRetryPause, deadline - Clock::now()));
  }
}

SingleInstance::SingleInstance(int lock_fd, std::filesystem::path lock_path, int listen_fd,
                               std::filesystem::path socket_path)
    : lock_fd_(lock_fd), lock_path_(std::move(lock_path)), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {
  // Without the pipe the thread could not be told to stop, so it is not started; the lock keeps
  // its effect regardless.
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) wake_fds_[0] = wake_fds_[1] = -1;
  if (listen_fd_ >= 0 && wake_fds_[0] >= 0) listener_ = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance() {
  // The byte wakes the poll in serve. The thread is joined before its descriptors are closed,
  // since a closed number can be given to another file while the thread still uses it.
  if (listener_.joinable()) {
    (void)!::write(wake_fds_[1], "x", 1);
    listener_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  for (int fd : wake_fds_)
    if (fd >= 0) ::close(fd);
  // Removed while still locked; a launch that opened the old file meanwhile sees that it is gone.
  if (still_named(lock_fd_, lock_path_)) ::unlink(lock_path_.c_str());
  ::close(lock_fd_);
}

void SingleInstance::listen(std::function<void(HandOver)> on_second_instance) {
  std::deque<HandOver> waiting;
  {
    std::lock_guard lock(mutex_);
    callback_ = std::move(on_second_instance);
    // Setting the callback and taking the queue happen under one lock, so a hand-over arriving
    // meanwhile is either in this batch or goes straight to the callback.
    waiting.swap(pending_);
  }
  // Queued hand-overs run on the thread that called listen, later ones on the listener's thread,
  // so the callback must cope with both.
  for (auto& hand_over : waiting) deliver(std::move(hand_over));
}

void SingleInstance::deliver(HandOver hand_over) {
  std::function<void(HandOver)> callback;
  {
    std::lock_guard lock(mutex_);
    if (!callback_) {
      pending_.push_back(std::move(hand_over));
      return;
    }
    // Copied so that the call happens without the mutex; a callback that itself calls listen would
    // otherwise lock up.
    callback = callback_;
  }
  callback(std::move(hand_over));
}

void SingleInstance::serve() {
  // bytes collects what has arrived so far, the length header included.
  struct Client {
    int fd;
    std::string bytes;
    Clock::time_point deadline;
  };
  std::deque<Client> clients;
  auto drop = [&](std::size_t index) {
    ::close(clients[index].fd);
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(index));
  };
  for (;;) {
    // Slot 0 is the listening socket, slot 1 the wake pipe, and client k has slot k + 2.
    std::vector<pollfd> waiting = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    auto next_deadline = Clock::now() + 60s;
    for (const auto& client : clients) {
      waiting.push_back({client.fd, POLLIN, 0});
      next_deadline = std::min(next_deadline, client.deadline);
    }
    // Waits at least 1 ms, because a deadline less than that away rounds to 0 and the loop would
    // spin until it passed.
    const int ready = ::poll(waiting.data(), waiting.size(), std::max(1, remaining_ms(next_deadline)));
    if (ready < 0 && errno != EINTR) break;
    if (waiting[1].revents != 0) break;
    // Read what the clients sent; answer the complete hand-overs.
    for (std::size_t k = clients.size(); k-- > 0;) {
      // The clients are visited from last to first, so dropping one moves only those already
      // handled and k + 2 still finds the right slot.
      if (ready <= 0 || waiting[k + 2].revents == 0) continue;
      Client& client = clients[k];
      char buffer[65536];
      const ssize_t count = ::recv(client.fd, buffer, sizeof buffer, 0);
      if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (count <= 0) {
        drop(k);
        continue;
      }
      client.bytes.append(buffer, static_cast<std::size_t>(count));
      // A stream may deliver the header in pieces; what is there stays in bytes until the next
      // round.
      if (client.bytes.size() < 4) continue;
      const auto* header = reinterpret_cast<const unsigned char*>(client.bytes.data());
      // Read as unsigned bytes, since a signed one above 127 would spill ones into the higher
      // bits.
      const std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | header[3];
      // With a size of 5, 9 bytes make a complete message and a tenth is refused: one connection
      // carries one message.
      if (size > kMaxHandOverBytes || client.bytes.size() > 4 + static_cast<std::size_t>(size)) {
        drop(k);
        continue;
      }
      if (client.bytes.size() < 4 + static_cast<std::size_t>(size)) continue;
      auto received = decode(std::string_view(client.bytes).substr(4));
      // Sent before the callback runs, so the other launch can end without waiting for it. "A"
      // means received and understood, not acted on.
      if (received) (void)!::send(client.fd, "A", 1, MSG_NOSIGNAL);
      // This destroys what client refers to; received has its own strings and can still be
      // delivered.
      drop(k);
      if (received) deliver(std::move(*received));
    }
    // Connections that said nothing in time make room.
    const auto now = Clock::now();
    // Applies to a client that sent part of a message as well as to a silent one.
    for (std::size_t k = clients.size(); k-- > 0;)
      if (clients[k].deadline <= now) drop(k);
    // New connections come last because they have no slot in this round's poll list; added
    // earlier, they would be looked up beyond its end.
    if (ready > 0 && waiting[0].revents != 0) {
      for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        // Only a process of the same user may hand over.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
          ::close(fd);
          continue;
        }
        // New clients go to the back, so index 0 is the oldest: with 16 connected, the seventeenth
        // pushes out the first.
        if (clients.size() >= kMaxClients) drop(0);
        clients.push_back({fd, {}, Clock::now() + kClientTime});
      }
    }
  }
  // Clients cut off here see the connection close without an "A" and may try again within their
  // own deadline.
  for (auto& client : clients) ::close(client.fd);
}

}  // namespace kestrova::platform
