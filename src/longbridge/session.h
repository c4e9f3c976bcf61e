#pragma once
// The one signed-in Longbridge session of the process, kept in memory only (nothing of it is ever
// written to disk), the texts after which only a new sign-in helps, and the clock of token expiry.
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/broker_services.h"

namespace kestrova::longbridge {

using app::LongbridgeSession;

inline constexpr const char* kSessionUnavailable = "Longbridge in-memory session is unavailable";
inline constexpr const char* kReauthorizationRequired = "Longbridge OAuth reauthorization is required";
inline constexpr std::string_view kScopeMismatchSentence =
    "Longbridge granted permissions differ from this build's approved trading scope";

// A slot holding no session or one. Its guard is held only to copy, replace or clear the content;
// once an operation has failed inside it, every later operation fails with kSessionUnavailable.
class SessionSlot {
 public:
  std::expected<std::optional<LongbridgeSession>, std::string> read();
  // A copy of `session` replaces the content; the caller's session comes back.
  std::expected<LongbridgeSession, std::string> store(LongbridgeSession session);
  std::expected<void, std::string> clear();

  // Runs `operation` on the content under the guard; an exception leaving it makes the slot unusable
  // for good (and is answered with kSessionUnavailable).
  std::expected<void, std::string> guarded(const std::function<void(std::optional<LongbridgeSession>&)>& operation);

 private:
  std::mutex mutex_;
  bool unusable_ = false;
  std::optional<LongbridgeSession> session_;
};

// The process's slot, empty at start.
SessionSlot& longbridge_session_slot();

std::expected<std::optional<LongbridgeSession>, std::string> read_longbridge_session();
std::expected<LongbridgeSession, std::string> store_longbridge_session(const LongbridgeSession& session);
std::expected<void, std::string> clear_longbridge_session();
LongbridgeSession clone_longbridge_session(const LongbridgeSession& session);

// "Bearer", whatever type the broker named.
std::string default_token_type();

// True for kReauthorizationRequired and every text beginning with kScopeMismatchSentence.
bool requires_longbridge_reauthorization(std::string_view error);

// Whole seconds since 1970-01-01T00:00:00Z from the system clock (a test build may set the clock).
std::int64_t unix_now_seconds();

}  // namespace kestrova::longbridge
