/*
 * Starts programs directly through posix_spawn, waits for them with a time limit, finds
 * descendants through /proc and selects environment entries to pass on. A pid from spawn_process
 * can go to wait_for_exit, which sees to the reaping, in the background if need be; after that
 * call the pid must not be waited for again. filtered_environment returns entries in the form
 * SpawnRequest takes. descendants_named gives a snapshot, so a pid in it may have ended before the
 * caller uses it.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace kestrova::platform {

std::expected<pid_t, std::string> spawn_process(const SpawnRequest& request) {
  if (request.program.empty() || request.program.front() != '/')
    return std::unexpected(std::string("program path must be absolute"));
  std::vector<char*> argv;
  // argv[0] is the last part of the path: /usr/bin/tool gives "tool". This string and the copies
  // below must outlive posix_spawn, because argv and envp point into them.
  std::string name = request.program.substr(request.program.find_last_of('/') + 1);
  argv.push_back(name.data());
  std::vector<std::string> arguments = request.arguments;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = request.environment;
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // File actions run in the order they were added, so this closes everything from 3 up after the
  // standard streams are in place.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal handling and an empty signal mask, in a session of its own.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // The mask and the default set above count only because these flags name them.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno.
  const int error = ::posix_spawn(&pid, request.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::unexpected("cannot start " + request.program + ": " + std::strerror(error));
  return pid;
}

std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // Checked before the deadline, so even a limit of zero notices a child that has already ended.
    // A child killed by signal 9 gives 128 + 9 = 137.
    if (done == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return 255;
    }
    // With no such child left to wait for, the status is lost and 255 stands in for it.
    if (done < 0 && errno != EINTR) return 255;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still running: reap it whenever it ends so that it never lingers as a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

std::vector<pid_t> descendants_named(std::string_view name) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string entry_name = entry.path().filename().string();
    pid_t pid = 0;
    const auto [end, parsed] = std::from_chars(entry_name.data(), entry_name.data() + entry_name.size(), pid);
    if (parsed != std::errc() || end != entry_name.data() + entry_name.size()) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid …": the name may hold anything, the last ")" ends it.
    const auto close = text.rfind(')');
    // A process that ended since the listing leaves the text empty and is passed over here.
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent) children[parent].push_back(pid);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> frontier{::getpid()};
  while (!frontier.empty()) {
    const pid_t parent = frontier.back();
    frontier.pop_back();
    for (pid_t child : children[parent]) {
      // A child is searched further whether or not its own name matches, so a match below a
      // differently named wrapper is still found.
      frontier.push_back(child);
      const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", error);
      // A link that cannot be read, as with a zombie, leaves that child out of the result but not
      // its children.
      if (!error && exe.filename() == name) found.push_back(child);
    }
  }
  return found;
}

std::vector<std::string> filtered_environment(bool (*keep)(std::string_view name)) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // The name ends at the first "=", so "A=b=c" is judged as "A" and kept whole.
    if (keep(text.substr(0, equals))) entries.emplace_back(text);
  }
  return entries;
}

}  // namespace kestrova::platform
