/*
 * Starts a program and follows its end from a detached reaper thread, which shares one record with
 * the handle: the thread writes it and the handle's getters read it without blocking. Separately,
 * it decides from two files in the runtime folder and from /proc whether an announced process
 * still runs, so that answer needs no handle.
 */
#include "managed_gateway/child_process.h"

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <thread>

#include "platform/atomic_file.h"

namespace kestrova::managed_gateway {

// Owned jointly by the handle and the reaper thread, so whichever goes last frees it. The pid is
// set before the thread starts and never changes; the other two fields are atomic because both
// threads touch them.
struct ChildProcess::Record {
  pid_t pid = -1;
  std::atomic<bool> exited{false};
  std::atomic<int> status{0};
};

std::expected<std::shared_ptr<ChildProcess>, std::string> ChildProcess::spawn(const platform::SpawnRequest& request) {
  auto pid = platform::spawn_process(request);
  if (!pid) return std::unexpected(pid.error());
  auto record = std::make_shared<Record>();
  record->pid = *pid;
  // The reaper waits for this child only (never for any child), and outlives the handle.
  std::thread([record] {
    int status = 0;
    pid_t done;
    do {
      done = ::waitpid(record->pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    // Stays 255 when waitpid fails. An exit with 3 gives 3, a kill by signal 9 gives 128 + 9 =
    // 137.
    int code = 255;
    if (done == record->pid) {
      if (WIFEXITED(status)) code = WEXITSTATUS(status);
      else if (WIFSIGNALED(status)) code = 128 + WTERMSIG(status);
    }
    // Stored before the flag: a reader that sees exited as true must also find the final code.
    record->status = code;
    record->exited = true;
  }).detach();
  return std::shared_ptr<ChildProcess>(new ChildProcess(std::move(record)));
}

std::optional<bool> ChildProcess::has_exited() { return record_->exited.load(); }

pid_t ChildProcess::pid() const { return record_->pid; }

std::optional<int> ChildProcess::exit_status() const {
  if (!record_->exited) return std::nullopt;
  return record_->status.load();
}

bool announced_gateway_runs(const std::filesystem::path& runtime_dir) {
  const auto endpoint = platform::read_file(runtime_dir / "agent.endpoint", 1024);
  const auto token = platform::read_file(runtime_dir / "control-token", 1024);
  if (!endpoint || !token || token->size() != 64) return false;
  const auto tab = endpoint->find('\t');
  if (tab == std::string::npos) return false;
  const std::string_view digits = std::string_view(*endpoint).substr(tab + 1);
  // At most nine digits, so stol cannot overflow or throw.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  const long pid = std::stol(std::string(digits));
  if (pid <= 0) return false;
  const std::filesystem::path process = std::filesystem::path("/proc") / std::to_string(pid);
  // The state follows the command name's closing parenthesis: Z and X are a process that ended.
  const auto stat = platform::read_file(process / "stat", 4096);
  if (!stat) return false;
  // The last parenthesis is searched because the command name may itself contain one: in "42 (a)
  // b) S 1" the state is S, two characters after the last ")".
  const auto name_end = stat->rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat->size()) return false;
  const char state = (*stat)[name_end + 2];
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  const auto environment = platform::read_file(process / "environ", 1 << 20);
  if (!environment) return false;
  const std::string wanted = "ZRK_GATEWAY_TOKEN=" + *token;
  std::string_view entries = *environment;
  while (!entries.empty()) {
    const auto end = entries.find('\0');
    // The whole entry must match, so a longer value that merely starts with the token does not
    // count.
    if (entries.substr(0, end) == wanted) return true;
    if (end == std::string_view::npos) break;
    entries.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace kestrova::managed_gateway
