#pragma once
// Starting child processes without a shell: an absolute program path, an explicit argument list
// and environment, /dev/null for the standard streams and no inherited descriptors.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::platform {

struct SpawnRequest {
  std::string program;                // absolute path
  std::vector<std::string> arguments;  // argv[1..]
  std::vector<std::string> environment;  // "NAME=value" entries; nothing else is passed
};

// Starts the program; the error names the cause.
std::expected<pid_t, std::string> spawn_process(const SpawnRequest& request);

// Waits up to `limit` for the child to end: its exit status (128 + signal for a signal), or none
// when it still runs. A child that still runs is reaped later by a background waiter.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit);

// The pids of this process's descendants (children, their children, …) whose executable's file name
// is `name`, as /proc shows them now.
std::vector<pid_t> descendants_named(std::string_view name);

// The entries of this process's environment whose names pass `keep`.
std::vector<std::string> filtered_environment(bool (*keep)(std::string_view name));

}  // namespace kestrova::platform
