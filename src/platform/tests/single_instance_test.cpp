#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/single_instance.h"

namespace kestrova::platform {
namespace {

using namespace std::chrono_literals;
using Role = SingleInstance::Role;

constexpr const char* kId = "com.kestrova.test";
// Root ignores file modes, so the launches of these tests run as an ordinary user: as root, each
// launch is a child process that gives up root for this user and group first.
constexpr uid_t kUserId = 65534;
constexpr gid_t kGroupId = 65534;

bool as_root() { return ::geteuid() == 0; }

// A folder of the user that the launches run as.
std::filesystem::path user_folder(const std::string& name) {
  auto folder = std::filesystem::temp_directory_path() / ("kestrova-si-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  if (as_root()) {
    EXPECT_EQ(::chown(folder.c_str(), kUserId, kGroupId), 0);
  }
  return folder;
}

// A process of the test user. `body` runs in it and its text comes back through `result()`;
// `start()` lets a body that waits with `wait_for_start` begin, `release()` lets a body that waits
// on `gate` go on.
class UserProcess {
 public:
  explicit UserProcess(std::function<std::string(int gate)> body) {
    int out[2], gate[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(gate), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only its own two pipe ends: a gate of another launch left open here would never close.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != out[1] && fd != gate[0]) ::close(fd);
      if (as_root() && (::setgroups(0, nullptr) != 0 || ::setresgid(kGroupId, kGroupId, kGroupId) != 0 ||
                        ::setresuid(kUserId, kUserId, kUserId) != 0))
        ::_exit(3);
      const std::string text = body(gate[0]);
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(out[1]);
    ::close(gate[0]);
    out_ = out[0];
    gate_ = gate[1];
  }
  ~UserProcess() {
    release();
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  pid_t pid() const { return pid_; }
  void start() {
    if (gate_ >= 0) (void)!::write(gate_, "s", 1);
  }
  void release() {
    if (gate_ >= 0) ::close(gate_);
    gate_ = -1;
  }
  // True once the process has ended (it is reaped here; `result()` still reads what it wrote).
  bool ended() {
    if (!status_ && pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        pid_ = -1;
      }
    }
    return status_.has_value();
  }
  // What the body returned; waits for the process to end.
  std::string result() {
    std::string text;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(out_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(count));
    if (!status_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
      pid_ = -1;
    }
    if (!WIFEXITED(*status_) || WEXITSTATUS(*status_) != 0) return "process failed: " + std::to_string(*status_);
    return text;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int gate_ = -1;
  std::optional<int> status_;
};

// In a body: waits until the parent releases the process.
void wait_for(int gate) {
  char c;
  while (::read(gate, &c, 1) > 0) {
  }
}

// In a body: waits until the parent starts (or releases) the process.
void wait_for_start(int gate) {
  char c;
  (void)!::read(gate, &c, 1);
}

std::string role_name(Role role) {
  switch (role) {
    case Role::Primary: return "primary";
    case Role::HandedOver: return "handed-over";
    case Role::Refused: return "refused";
  }
  return "?";
}

HandOverOptions quick(std::chrono::milliseconds deadline = 1500ms) {
  HandOverOptions options;
  options.deadline = deadline;
  options.attempt_timeout = 500ms;
  return options;
}

// A launch in a user process: "<role>|<elapsed ms>|<message>".
std::string launch(const std::filesystem::path& folder, HandOverOptions options = quick(),
                   std::function<void()> before = {}) {
  UserProcess process([&](int) {
    if (before) before();
    const auto start = std::chrono::steady_clock::now();
    auto outcome = SingleInstance::acquire(folder, kId, {"/", {"prog"}}, options);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return role_name(outcome.role) + "|" + std::to_string(elapsed.count()) + "|" + outcome.message;
  });
  return process.result();
}

struct Launch {
  std::string role;
  long elapsed_ms = 0;
  std::string message;
};
Launch parse_launch(const std::string& text) {
  Launch launch;
  const auto first = text.find('|');
  const auto second = text.find('|', first + 1);
  if (first == std::string::npos || second == std::string::npos) return {text, 0, text};
  launch.role = text.substr(0, first);
  launch.elapsed_ms = std::stol(text.substr(first + 1, second - first - 1));
  launch.message = text.substr(second + 1);
  return launch;
}

// Waits (at most 30 s) until another process made the file.
void wait_for_file(const std::filesystem::path& path) {
  for (int k = 0; k < 3000 && !std::filesystem::exists(path); ++k) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

sockaddr_un unix_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A process that holds the lock the way a running copy does, then misbehaves as `setup` makes it.
// It writes `content` into the lock file. Returns once the lock is held.
class RawHolder {
 public:
  RawHolder(const std::filesystem::path& folder, std::string content, std::function<void()> setup = {})
      : process_([folder, content, setup](int gate) {
          const auto path = folder / (std::string(kId) + ".lock");
          const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
          if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return std::string("cannot lock");
          (void)!::write(fd, content.data(), content.size());
          if (setup) setup();
          std::ofstream(folder / "holder-ready") << "ready";
          wait_for(gate);
          return std::string("done");
        }) {
    wait_for_file(folder / "holder-ready");
  }
  UserProcess& process() { return process_; }

 private:
  UserProcess process_;
};

// A real running copy in a user process; it stays until released.
class RunningCopy {
 public:
  explicit RunningCopy(const std::filesystem::path& folder)
      : folder_(folder), process_([folder](int gate) {
          auto outcome = SingleInstance::acquire(folder, kId, {"/", {"first"}}, quick());
          if (outcome.role != Role::Primary) return "not primary: " + outcome.message;
          std::ofstream(folder / "copy-ready") << "ready";
          wait_for(gate);
          return std::string("primary");
        }) {
    wait_for_file(folder / "copy-ready");
  }
  UserProcess& process() { return process_; }

 private:
  std::filesystem::path folder_;
  UserProcess process_;
};

// SIGSTOP takes effect a moment after kill() returns: waits until every thread of `pid` stopped.
void stop_process(pid_t pid) {
  ::kill(pid, SIGSTOP);
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (int k = 0; k < 1000; ++k) {
    bool all_stopped = true;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream stat(task.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const auto close = text.rfind(')');
      if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'T') all_stopped = false;
    }
    if (all_stopped && !error) return;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "process " << pid << " did not stop";
}

// While another process holds the lock, a launch never becomes a second program, whatever the
// hand-over socket does; it gives up within its bounded time with a message.
TEST(SingleInstanceLock, TheLockDecidesWhateverTheSocketDoes) {
  struct Case {
    std::string name;
    std::function<std::unique_ptr<void, void (*)(void*)>(const std::filesystem::path&)> first;
    std::string expected_role;
  };
  using Holder = std::unique_ptr<void, void (*)(void*)>;
  auto hold = [](auto* object) { return Holder(object, [](void* p) { delete static_cast<decltype(object)>(p); }); };
  const std::string socket_name = std::string(kId) + ".4242.sock";
  const std::vector<Case> cases = {
      {"frozen copy",
       [&](const std::filesystem::path& folder) {
         auto* copy = new RunningCopy(folder);
         stop_process(copy->process().pid());
         return hold(copy);
       },
       "refused"},
      {"socket path is a folder",
       [&](const std::filesystem::path& folder) {
         return hold(new RawHolder(folder, "4242 " + socket_name + "\n",
                                   [folder, socket_name] { std::filesystem::create_directory(folder / socket_name); }));
       },
       "refused"},
      {"socket that never accepts",
       [&](const std::filesystem::path& folder) {
         return hold(new RawHolder(folder, "4242 " + socket_name + "\n", [folder, socket_name] {
           const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
           sockaddr_un address = unix_address(folder / socket_name);
           (void)!::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
           (void)!::listen(fd, 1);
         }));
       },
       "refused"},
      {"no socket named", [&](const std::filesystem::path& folder) { return hold(new RawHolder(folder, "4242 -\n")); },
       "refused"},
      {"nothing written yet", [&](const std::filesystem::path& folder) { return hold(new RawHolder(folder, "")); },
       "refused"},
      {"a socket outside the folder",
       [&](const std::filesystem::path& folder) { return hold(new RawHolder(folder, "4242 ../x/" + socket_name + "\n")); },
       "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = user_folder("lock");
    auto first = c.first(folder);
    const Launch result = parse_launch(launch(folder));
    EXPECT_EQ(result.role, c.expected_role) << result.message;
    // Bounded by the 1.5 s deadline, with room for a loaded machine running a sanitizer build:
    // without the deadline, a socket that never accepts would hold the launch for ever.
    EXPECT_LT(result.elapsed_ms, 1500 + 30000);
    EXPECT_NE(result.message.find("already running"), std::string::npos) << result.message;
    EXPECT_NE(result.message.find("No second copy was started"), std::string::npos) << result.message;
    first.reset();
    std::filesystem::remove_all(folder);
  }
}

// Idle connections on the hand-over socket delay a hand-over but cannot block it.
TEST(SingleInstanceLock, IdleConnectionsDoNotBlockTheHandOver) {
  const auto folder = user_folder("idle");
  RunningCopy first(folder);
  const Launch result = parse_launch(launch(folder, quick(8000ms), [folder] {
    std::ifstream lock(folder / (std::string(kId) + ".lock"));
    std::string pid, name;
    lock >> pid >> name;
    for (int k = 0; k < 64; ++k) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_un address = unix_address(folder / name);
      (void)!::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);  // kept open, silent
    }
  }));
  EXPECT_EQ(result.role, "handed-over") << result.message;
  std::filesystem::remove_all(folder);
}

// A lock path that is not a regular file of this user is refused, and nothing is created through it.
TEST(SingleInstanceLock, ALockPathThatIsNotARegularFileOfThisUserIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& folder, const std::filesystem::path& lock)> make;
    std::string expected_role;
    std::string expected_text;
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"dangling symbolic link",
       [](auto& folder, auto& lock) { std::filesystem::create_symlink(folder / "elsewhere", lock); }, "refused",
       "a symbolic link"},
      {"link to a file of the user",
       [](auto& folder, auto& lock) {
         std::ofstream(folder / "target") << "";
         std::filesystem::create_symlink(folder / "target", lock);
       },
       "refused", "a symbolic link"},
      {"folder", [](auto&, auto& lock) { std::filesystem::create_directory(lock); }, "refused", "a folder"},
      {"pipe", [](auto&, auto& lock) { ::mkfifo(lock.c_str(), 0600); }, "refused", "a pipe"},
      {"another user's file",
       [](auto&, auto& lock) {
         std::ofstream(lock) << "";
         (void)!::chown(lock.c_str(), 0, 0);
         ::chmod(lock.c_str(), 0666);
       },
       "refused", "owned by another user", true},
      {"a readable file of the user (fine)",
       [](auto&, auto& lock) {
         std::ofstream(lock) << "old";
         ::chmod(lock.c_str(), 0644);
         if (as_root()) (void)!::chown(lock.c_str(), kUserId, kGroupId);
       },
       "primary", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !as_root()) continue;
    const auto folder = user_folder("path");
    const auto lock = folder / (std::string(kId) + ".lock");
    c.make(folder, lock);
    if (as_root()) ::lchown(lock.c_str(), c.needs_root ? 0 : kUserId, c.needs_root ? 0 : kGroupId);
    const Launch result = parse_launch(launch(folder));
    EXPECT_EQ(result.role, c.expected_role) << result.message;
    EXPECT_NE(result.message.find(c.expected_text), std::string::npos) << result.message;
    if (c.expected_role == "refused") {
      EXPECT_NE(result.message.find(lock.string()), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "elsewhere"));
    std::filesystem::remove_all(folder);
  }
}

// The folder of the lock must be the user's own and closed to others.
TEST(SingleInstanceLock, AFolderOthersCanChangeIsRefused) {
  struct Case {
    std::string name;
    uid_t owner;
    mode_t mode;
    std::string expected_text;
  };
  const std::vector<Case> cases = {
      {"another user's folder", 0, 0755, "belongs to another user"},
      {"a folder every user may write", as_root() ? kUserId : ::geteuid(), 0777, "may be changed by other users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != ::geteuid() && !as_root()) continue;  // making another user's folder needs root
    const auto folder = user_folder("folder");
    if (as_root()) {
      ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    const Launch result = parse_launch(launch(folder));
    EXPECT_EQ(result.role, "refused");
    EXPECT_NE(result.message.find(c.expected_text), std::string::npos) << result.message;
    std::filesystem::remove_all(folder);
  }
}

// Twenty launches at once: one program, the others hand over to it. The program stays until every
// other launch has ended, so a launch that a busy machine delays finds it still running: a second
// program can only come from a fault of the lock.
TEST(SingleInstanceLock, TwentyLaunchesAtOnceMakeOneProgram) {
  constexpr int kLaunches = 20;
  const auto folder = user_folder("twenty");
  std::vector<std::unique_ptr<UserProcess>> launches;
  for (int k = 0; k < kLaunches; ++k) {
    launches.push_back(std::make_unique<UserProcess>([folder](int gate) {
      wait_for_start(gate);
      auto outcome = SingleInstance::acquire(folder, kId, {"/", {"prog"}}, quick(60000ms));
      if (outcome.role == Role::Primary) {
        std::ofstream(folder / ("program-" + std::to_string(::getpid()))) << "running";
        wait_for(gate);
      }
      return role_name(outcome.role);
    }));
  }
  for (auto& process : launches) process->start();
  // Every launch either ended or runs as the program; the programs then end together.
  const auto programs = [&folder] {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.path().filename().string().starts_with("program-")) ++count;
    return count;
  };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    int ended = 0;
    for (auto& process : launches) ended += process->ended() ? 1 : 0;
    if (ended + programs() >= kLaunches) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "only " << ended << " launches ended and " << programs() << " became the program";
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  for (auto& process : launches) process->release();
  std::map<std::string, int> roles;
  for (auto& process : launches) ++roles[process->result()];
  EXPECT_EQ(roles["primary"], 1);
  EXPECT_EQ(roles["handed-over"], kLaunches - 1);
  std::filesystem::remove_all(folder);
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() / ("kestrova-si-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::filesystem::path folder;
};

TEST_F(SingleInstanceTest, SecondLaunchHandsOverItsArguments) {
  auto first = SingleInstance::acquire(folder, kId, {"/a", {"prog"}});
  ASSERT_EQ(first.role, Role::Primary) << first.message;
  // A hand-over that arrives before the program listens is kept for it.
  auto early = SingleInstance::acquire(folder, kId, {"/early", {"prog"}}, quick());
  EXPECT_EQ(early.role, Role::HandedOver);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<HandOver> received;
  first.instance->listen([&](HandOver hand_over) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(hand_over));
    changed.notify_all();
  });
  auto second = SingleInstance::acquire(folder, kId, {"/work dir", {"prog", "--background", "a|b"}}, quick());
  EXPECT_EQ(second.role, Role::HandedOver);
  EXPECT_FALSE(second.instance);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return received.size() == 2; }));
  EXPECT_EQ(received[0].working_directory, "/early");
  EXPECT_EQ(received[1].working_directory, "/work dir");
  EXPECT_EQ(received[1].arguments, (std::vector<std::string>{"prog", "--background", "a|b"}));
}

TEST_F(SingleInstanceTest, TheProgramLeavesNoLockOrSocketBehindAndALaterOneTakesOver) {
  // A socket left by a copy that was killed is removed by the next program.
  const auto stale = folder / (std::string(kId) + ".999999.sock");
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = unix_address(stale);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  std::filesystem::path socket;
  {
    auto first = SingleInstance::acquire(folder, kId, {"/", {}});
    ASSERT_EQ(first.role, Role::Primary) << first.message;
    socket = first.instance->socket_path();
    EXPECT_TRUE(std::filesystem::exists(socket));
    EXPECT_FALSE(std::filesystem::exists(stale));
  }
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(std::filesystem::exists(folder / (std::string(kId) + ".lock")));
  auto again = SingleInstance::acquire(folder, kId, {"/", {}});
  EXPECT_EQ(again.role, Role::Primary) << again.message;
}

TEST(SingleInstanceCodec, RefusesMalformedHandOvers) {
  for (std::string bad : {"", "[]", "{}", R"({"cwd":1,"args":[]})", R"({"cwd":"/","args":[1]})", "{\"cwd\":\"/\""})
    EXPECT_FALSE(SingleInstance::decode(bad).has_value()) << bad;
  auto good = SingleInstance::decode(SingleInstance::encode({"/x", {"a", "b"}}));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->arguments.size(), 2u);
}

}  // namespace
}  // namespace kestrova::platform
