#pragma once
// A started child process that nobody waits for by hand: a reaper thread waits for it, so it never
// stays a zombie, and records that it ended. Dropping the handle leaves the process running.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/process.h"

namespace kestrova::managed_gateway {

// What the supervisor asks of the IB Gateway process it launched.
class LaunchedProcess {
 public:
  virtual ~LaunchedProcess() = default;
  // Whether the process has ended, without waiting; none when that cannot be told.
  virtual std::optional<bool> has_exited() = 0;
};

class ChildProcess : public LaunchedProcess {
 public:
  // Starts the program (see platform::spawn_process: no shell, /dev/null streams, no inherited
  // descriptors, a session of its own) and its reaper.
  static std::expected<std::shared_ptr<ChildProcess>, std::string> spawn(const platform::SpawnRequest& request);

  std::optional<bool> has_exited() override;
  pid_t pid() const;
  // The exit status once ended (128 + the signal for a signal).
  std::optional<int> exit_status() const;

 private:
  struct Record;
  explicit ChildProcess(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  std::shared_ptr<Record> record_;
};

// Whether the IB Gateway of the latest launch still runs, as the agent announced it: the process
// whose id "agent.endpoint" names after its tab is alive (not a zombie) and was started with the
// token of "control-token" in its environment, so a process id used again by another program does
// not count. Reads only files; false whenever anything is missing or unreadable.
bool announced_gateway_runs(const std::filesystem::path& runtime_dir);

}  // namespace kestrova::managed_gateway
