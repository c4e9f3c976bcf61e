#pragma once
// Recording of every request sent and every message received, one file per message, for diagnosing
// an exchange with TWS or IB Gateway. Switched on by DIVOD_RECORDING_DIR.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrova::tws {

class MessageRecorder {
 public:
  // Reads DIVOD_RECORDING_DIR; null when it is unset or empty, or when no run directory could be made.
  static std::unique_ptr<MessageRecorder> from_environment();
  // Creates a new run directory below `root` named after `now` (UTC) and the run counter. An existing
  // directory is never reused: the next counter value is taken instead. Null (with a warning) on failure.
  static std::unique_ptr<MessageRecorder> create(const std::string& root,
                                                 std::chrono::system_clock::time_point now);

  const std::string& directory() const { return directory_; }

  // The request exactly as handed to the writer: 4-byte message id and body, no length prefix.
  void record_request(std::span<const std::uint8_t> bytes);
  // The received message's fields, each followed by '|' (a NUL on the wire).
  void record_response(const std::vector<std::string>& fields);

  // File name of message number `n` ("0000-request.msg" ...).
  static std::string file_name(std::uint64_t n, bool request);

 private:
  explicit MessageRecorder(std::string directory) : directory_(std::move(directory)) {}
  bool write_file(const std::string& name, std::span<const std::uint8_t> bytes, const char* what);
  std::string directory_;
};

// The run directory's name for a time and a run number: YYYY-MM-DD-HH-MM-<run>.
std::string recording_run_name(std::chrono::system_clock::time_point now, std::uint64_t run);

}  // namespace kestrova::tws
