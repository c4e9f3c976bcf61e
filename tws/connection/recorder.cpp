/*
 * Writes each message to a file of its own inside a directory made for the run. from_environment
 * leads to create, which claims a fresh directory and returns null if it cannot; the record
 * methods then take a number, build a file name and hand the bytes to write_file. A message that
 * cannot be written is logged and skipped, and recording goes on with the next.
 */
#include "tws/connection/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tws/connection/log.h"

namespace kestrova::tws {
namespace {

// Both counters belong to the process, not to a recorder: a second recorder gets another run
// number, and its message numbers continue where the first one's stand.
std::atomic<std::uint64_t> g_run_counter{0};
std::atomic<std::uint64_t> g_message_counter{0};

// How many run numbers are tried when earlier runs already left directories of the same name.
constexpr int kMaxRunAttempts = 10000;

// mkdir -p with private (0700) permissions for every folder it creates.
bool make_parents(const std::string& path) {
  std::string prefix;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting at pos + 1 steps over a leading slash. For "/a/b" the prefixes are "/a" and then
    // "/a/b"; the last search finds nothing, so substr takes the whole path and the loop ends.
    pos = path.find('/', pos + 1);
    prefix = path.substr(0, pos);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  // EEXIST is also reported for a plain file, so the final path must be checked to be a directory.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string recording_run_name(std::chrono::system_clock::time_point now, std::uint64_t run) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char buffer[64];
  // tm_year counts from 1900 and tm_mon from 0. The time stops at the minute, so runs started
  // within the same minute differ only in the run number.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d-%02d-%02d-%llu", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, static_cast<unsigned long long>(run));
  return buffer;
}

std::string MessageRecorder::file_name(std::uint64_t n, bool request) {
  char buffer[64];
  // Four digits are a minimum, not a limit: 7 gives "0007" and 12345 gives "12345", so names sort
  // in message order only up to 9999.
  std::snprintf(buffer, sizeof buffer, "%04llu-%s.msg", static_cast<unsigned long long>(n),
                request ? "request" : "response");
  return buffer;
}

std::unique_ptr<MessageRecorder> MessageRecorder::from_environment() {
  const char* root = std::getenv("DIVOD_RECORDING_DIR");
  if (root == nullptr || *root == '\0') return nullptr;
  return create(root, std::chrono::system_clock::now());
}

std::unique_ptr<MessageRecorder> MessageRecorder::create(const std::string& root,
                                                         std::chrono::system_clock::time_point now) {
  if (!make_parents(root)) {
    connection_log().warn("failed to create recording directory {}: {}; recording is off", root,
                          std::strerror(errno));
    return nullptr;
  }
  for (int attempt = 0; attempt < kMaxRunAttempts; ++attempt) {
    // Each attempt uses up a run number, so a name that is taken is not tried again.
    const std::uint64_t run = g_run_counter.fetch_add(1);
    std::string directory = root;
    if (directory.back() != '/') directory += '/';
    directory += recording_run_name(now, run);
    // mkdir fails on anything already there (a directory of an earlier process, a file, a symlink),
    // so an earlier recording is never written into.
    if (::mkdir(directory.c_str(), 0700) == 0) {
      return std::unique_ptr<MessageRecorder>(new MessageRecorder(std::move(directory)));
    }
    // Only a taken name is worth another number; other failures would repeat, so they end the
    // search at once.
    if (errno != EEXIST) {
      connection_log().warn("failed to create recording directory {}: {}; recording is off", directory,
                            std::strerror(errno));
      return nullptr;
    }
  }
  connection_log().warn("failed to create recording directory below {}: every run name is taken; recording is off",
                        root);
  return nullptr;
}

bool MessageRecorder::write_file(const std::string& name, std::span<const std::uint8_t> bytes, const char* what) {
  const std::string path = directory_ + "/" + name;
  // O_EXCL refuses a name that already exists, so a recorded message is never overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    connection_log().warn("failed to record {}: {}", what, std::strerror(errno));
    return false;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may accept only part of the bytes, so the loop continues from `done`. An interrupted
    // call is repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      connection_log().warn("failed to record {}: {}", what, n < 0 ? std::strerror(errno) : "write zero");
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

void MessageRecorder::record_request(std::span<const std::uint8_t> bytes) {
  const auto n = g_message_counter.fetch_add(1);
  write_file(file_name(n, true), bytes, "request");
}

void MessageRecorder::record_response(const std::vector<std::string>& fields) {
  // Requests and responses draw from the same counter, so the numbers interleave in the order of
  // recording. A failed write leaves a gap.
  const auto n = g_message_counter.fetch_add(1);
  std::string text;
  for (const auto& field : fields) {
    text += field;
    text += '|';
  }
  // A NUL inside a field is a separator on the wire as well.
  for (auto& c : text) {
    if (c == '\0') c = '|';
  }
  write_file(file_name(n, false),
             std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), "response");
}

}  // namespace kestrova::tws
