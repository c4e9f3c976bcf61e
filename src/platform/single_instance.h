#pragma once
// One running program per user. The lock decides: the first launch holds an exclusive lock on a
// file in the runtime folder, writes its process id and the name of its hand-over socket into it,
// and listens on that socket. A later launch that finds the lock taken hands its working directory
// and arguments over that socket and ends; when the holder does not take the hand-over within a
// bounded time (frozen, busy, no socket), the later launch ends too, with a message. While another
// process holds the lock, a launch never becomes a second program.
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::platform {

struct HandOver {
  std::string working_directory;
  std::vector<std::string> arguments;
};

struct HandOverOptions {
  // How long a later launch keeps trying to hand over before it gives up.
  std::chrono::milliseconds deadline{10000};
  // How long one attempt waits for the holder's acknowledgement.
  std::chrono::milliseconds attempt_timeout{2000};
  // Polled while waiting; true ends the wait at once (the launch was asked to stop).
  std::function<bool()> stop_requested;
};

class SingleInstance {
 public:
  enum class Role {
    Primary,     // this process holds the lock and listens
    HandedOver,  // another instance runs and received our arguments: exit 0
    Refused,     // no hand-over and no lock: `message` says why; this launch must end
  };
  struct Outcome {
    Role role = Role::Refused;
    std::unique_ptr<SingleInstance> instance;  // Primary only
    std::string message;                        // Refused only
  };

  // Takes the lock `<folder>/<identifier>.lock` or hands over to its holder. The folder must be a
  // real folder of this user that no one else may write to; the lock path must be absent or a
  // regular file of this user (a link, a folder, a pipe or another user's file is refused).
  static Outcome acquire(const std::filesystem::path& folder, const std::string& identifier, const HandOver& ours,
                         const HandOverOptions& options = {});
  // Stops listening, removes the socket and the lock file, and releases the lock.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Hand-overs are acknowledged from the moment the lock is taken; those that arrived before this
  // call are delivered first. `on_second_instance` runs on the listener thread.
  void listen(std::function<void(HandOver)> on_second_instance);

  // The socket this instance listens on (empty when it could not listen).
  const std::filesystem::path& socket_path() const { return socket_path_; }

  static std::string encode(const HandOver& hand_over);
  static std::optional<HandOver> decode(std::string_view bytes);

 private:
  SingleInstance(int lock_fd, std::filesystem::path lock_path, int listen_fd, std::filesystem::path socket_path);
  void serve();
  void deliver(HandOver hand_over);

  int lock_fd_;
  std::filesystem::path lock_path_;
  int listen_fd_;
  int wake_fds_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::mutex mutex_;
  std::function<void(HandOver)> callback_;  // under mutex_
  std::deque<HandOver> pending_;            // under mutex_
  std::thread listener_;
};

}  // namespace kestrova::platform
