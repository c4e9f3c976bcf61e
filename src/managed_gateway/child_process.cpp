#include "managed_gateway/child_process.h"

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace kestrova::managed_gateway {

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
    int code = 255;
    if (done == record->pid) {
      if (WIFEXITED(status)) code = WEXITSTATUS(status);
      else if (WIFSIGNALED(status)) code = 128 + WTERMSIG(status);
    }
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

}  // namespace kestrova::managed_gateway
