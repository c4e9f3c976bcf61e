/*
 * Keeps the process's signed-in session in one mutex-guarded slot and supplies the clock that
 * token expiry is measured with. Reads, stores and clears all pass through the same guarded step,
 * which copies the session in or out, so callers never hold a reference into the slot. A failure
 * inside that step closes the slot for the rest of the process.
 */
#include "longbridge/session.h"

#include <chrono>

#include "longbridge/test_hooks.h"

namespace kestrova::longbridge {
namespace {

#ifdef KESTROVA_TEST_OVERRIDES
std::mutex wall_clock_mutex;
std::function<std::int64_t()> wall_clock_override;
#endif

}  // namespace

// The mutex is not recursive, so an operation must not call read, store or clear on the same slot.
std::expected<void, std::string> SessionSlot::guarded(
    const std::function<void(std::optional<LongbridgeSession>&)>& operation) {
  std::lock_guard lock(mutex_);
  if (unusable_) return std::unexpected(std::string(kSessionUnavailable));
  try {
    operation(session_);
  } catch (...) {
    // An exception may have left the session half replaced, so the flag stays set and no later
    // call can read the content.
    unusable_ = true;
    return std::unexpected(std::string(kSessionUnavailable));
  }
  return {};
}

std::expected<std::optional<LongbridgeSession>, std::string> SessionSlot::read() {
  std::optional<LongbridgeSession> copy;
  auto done = guarded([&](std::optional<LongbridgeSession>& held) {
    if (held) copy = clone_longbridge_session(*held);
  });
  if (!done) return std::unexpected(done.error());
  return copy;
}

std::expected<LongbridgeSession, std::string> SessionSlot::store(LongbridgeSession session) {
  // The slot gets its own copy, and the caller's session is handed back unchanged.
  auto done = guarded([&](std::optional<LongbridgeSession>& held) { held = clone_longbridge_session(session); });
  if (!done) return std::unexpected(done.error());
  return session;
}

std::expected<void, std::string> SessionSlot::clear() {
  return guarded([](std::optional<LongbridgeSession>& held) { held.reset(); });
}

SessionSlot& longbridge_session_slot() {
  static SessionSlot slot;
  return slot;
}

std::expected<std::optional<LongbridgeSession>, std::string> read_longbridge_session() {
  return longbridge_session_slot().read();
}

std::expected<LongbridgeSession, std::string> store_longbridge_session(const LongbridgeSession& session) {
  return longbridge_session_slot().store(session);
}

std::expected<void, std::string> clear_longbridge_session() { return longbridge_session_slot().clear(); }

// The values are given by position, so their order must follow the fields of LongbridgeSession. A
// field added there has to be added here too, or the copies would lose it.
LongbridgeSession clone_longbridge_session(const LongbridgeSession& session) {
  return LongbridgeSession{session.accessToken, session.refreshToken, session.tokenType,
                           session.scope,       session.accountId,    session.expiresAt};
}

std::string default_token_type() { return "Bearer"; }

bool requires_longbridge_reauthorization(std::string_view error) {
  // The comparison by length works because the reauthorization text (44 characters) is shorter
  // than the scope sentence (78). A text as long as the sentence or longer is tested only as a
  // prefix, which lets the list of granted scopes follow it.
  if (error.size() >= kScopeMismatchSentence.size()) return error.starts_with(kScopeMismatchSentence);
  return error == kReauthorizationRequired;
}

std::int64_t unix_now_seconds() {
#ifdef KESTROVA_TEST_OVERRIDES
  {
    std::lock_guard lock(wall_clock_mutex);
    // The test clock runs with its mutex held, so it must not call set_wall_clock itself.
    if (wall_clock_override) return wall_clock_override();
  }
#endif
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

#ifdef KESTROVA_TEST_OVERRIDES
void test_hooks::set_wall_clock(std::function<std::int64_t()> clock) {
  std::lock_guard lock(wall_clock_mutex);
  wall_clock_override = std::move(clock);
}

void test_hooks::poison_session_slot() {
  (void)longbridge_session_slot().guarded([](std::optional<LongbridgeSession>&) {
    throw std::runtime_error("a fault inside the session slot");
  });
}
#endif

}  // namespace kestrova::longbridge
