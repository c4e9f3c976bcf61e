#pragma once
// The managed gateway's own check of the TWS API behind IB Gateway: a minimal text-framed session as
// client 900019 that waits for the next order id and the managed accounts, keeps the connection and
// later proves it alive with a current-time request. A result is reused for 15 s, so the API is
// touched at most about every 15 s.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "managed_gateway/loopback.h"

namespace kestrova::managed_gateway {

inline constexpr int kApiCheckClientId = 900019;

// Every wait of a check ends at one of these: a new session takes at most 2 s to connect, 2 s for
// each of its two writes and for the greeting, and reads frames for at most 4 s after its start
// message plus 2 s for the frame begun last (14 s in all); proving a kept connection alive takes at
// most 2 + 4 + 2 = 8 s.
struct ApiCheckLimits {
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds io{2000};      // for each write, and for each frame read as a whole
  std::chrono::milliseconds window{4000};  // for messages 9 and 15, and for the current time
  std::chrono::seconds reuse{15};
};

// What the supervisor keeps between ticks.
struct ApiCheckState {
  struct Connection {
    LoopbackSocket socket;
    std::string suffix;
  };
  struct Result {
    std::string key;
    std::chrono::steady_clock::time_point started;
    std::expected<std::string, std::string> result;
  };
  std::string sessionKey;
  std::optional<Connection> connection;
  std::optional<Result> lastResult;

  void close_connection() { connection.reset(); }
  void forget_result() { lastResult.reset(); }
};

struct ApiCheckOptions {
  ApiCheckLimits limits;
  // The monotonic clock of the reuse window.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // The API port of a mode: 4001 for "live", 4002 for "paper", none for anything else.
  std::function<std::optional<std::uint16_t>(std::string_view mode)> port;
};

// The account suffix, or one error word: "invalid_mode_endpoint", "api_unavailable",
// "api_session_incomplete", "invalid_api_frame", "account_mode_mismatch", "broker_disconnected",
// "paper_notice_requires_confirmation", "api_heartbeat_timeout", "invalid_api_heartbeat".
std::expected<std::string, std::string> check_api_session(ApiCheckState& state, const std::filesystem::path& runtime_dir,
                                                          std::string_view mode, const ApiCheckOptions& options = {});

// One frame's payload, read whole within `limit`: "api_session_incomplete" when it cannot be read in
// full in time, "invalid_api_frame" for a length of 0 or above 65536 or a payload that is not UTF-8.
std::expected<std::string, std::string> read_api_frame(LoopbackSocket& socket, std::chrono::milliseconds limit);

// True when an account does not fit the mode ("U…" for live, "DU…" otherwise, then ASCII letters
// and digits only); false for an empty list.
bool accounts_mismatch_mode(const std::vector<std::string>& accounts, std::string_view mode);
// The last four characters (Unicode scalar values) of the account id.
std::string account_suffix(std::string_view account);

// The check's port rule: 4001 for exactly "live", 4002 for exactly "paper".
std::optional<std::uint16_t> api_check_port(std::string_view mode);

}  // namespace kestrova::managed_gateway
