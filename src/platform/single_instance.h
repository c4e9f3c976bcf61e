#pragma once
// One running program per user: the first launch holds an exclusive lock on a file in the runtime
// folder and listens on a UNIX socket beside it; a later launch finds the lock taken, hands its
// working directory and arguments over that socket and ends.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::platform {

struct HandOver {
  std::string working_directory;
  std::vector<std::string> arguments;
};

class SingleInstance {
 public:
  enum class Role {
    Primary,       // this process holds the lock and listens
    HandedOver,    // another instance runs and received our arguments: exit 0
    NoListener,    // the lock is held but nobody answers on the socket: go on starting
  };

  // Takes the lock in `folder` (files `<id>.lock` and `<id>.sock`) or hands over to its holder.
  static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(const std::filesystem::path& folder,
                                                                           const std::string& identifier,
                                                                           const HandOver& ours, Role* role);
  ~SingleInstance();

  // Starts accepting hand-overs; `on_second_instance` runs on the listener thread.
  void listen(std::function<void(HandOver)> on_second_instance);

  static std::string encode(const HandOver& hand_over);
  static std::optional<HandOver> decode(std::string_view bytes);

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  void serve();

  int lock_fd_;
  int listen_fd_;
  int wake_fds_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::function<void(HandOver)> callback_;
  std::thread listener_;
};

}  // namespace kestrova::platform
