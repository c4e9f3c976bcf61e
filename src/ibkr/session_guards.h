#pragma once
// What every IBKR operation shares to stay out of the others' way and to talk to the right account:
// the process-wide operation lock, the per-account execution lock and lease, the connection with a
// fallback client id, the choice of the managed account and the account fingerprint.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tws/connection/client.h"

namespace kestrova::ibkr {

// A lock that becomes unusable once a holder ended abnormally (left its scope by an exception)
// while holding it. Every later taker is refused.
class PoisonableMutex {
 public:
  // How often a waiter that may give up looks at whether it should.
  static constexpr std::chrono::milliseconds kGiveUpPoll{100};
  enum class Taken { Yes, Unusable, GaveUp };

  // Waits for the lock. False (and the lock released again) when it is unusable.
  bool lock();
  // Waits for the lock, as `lock`, unless `give_up` comes to hold first (looked at every 100 ms):
  // what ends the wait is the lock, or `give_up`. Without `give_up` it waits as long as needed.
  Taken lock_unless(const std::function<bool()>& give_up);
  // `abnormal`: the holder is ending by an exception; the lock turns unusable first.
  void unlock(bool abnormal);
  bool poisoned() const;

 private:
  std::timed_mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// Holds a PoisonableMutex until it is dropped; an abnormal end (an exception unwinding through the
// holder's scope) leaves the lock unusable. `release_pause` passes before the unlock.
class LockHolder {
 public:
  LockHolder(std::shared_ptr<PoisonableMutex> keep, PoisonableMutex* mutex, std::chrono::milliseconds release_pause);
  LockHolder(LockHolder&& other) noexcept;
  LockHolder& operator=(LockHolder&&) = delete;
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder();
  // Releases now (with the pause) instead of at the end of the scope.
  void release();

 private:
  std::shared_ptr<PoisonableMutex> keep_;
  PoisonableMutex* mutex_;
  std::chrono::milliseconds release_pause_;
  int uncaught_at_start_;
};

inline constexpr std::chrono::milliseconds kOperationReleasePause{1000};

// The process-wide lock of every IBKR snapshot, execution and reconciliation; waits as long as
// needed, or for a read until it is `abandoned` (its page is gone; see app::Abandoned). Its release
// pauses 1 s first, so two IBKR operations are always 1 s apart.
// Errors: "Local IBKR Gateway operation lock is unavailable"; app::kReadOfGonePage when abandoned.
std::expected<LockHolder, std::string> take_gateway_operation_lock(const std::function<bool()>& abandoned = {});

// The execution lock of one account (by its localAccountHash); waits as long as needed.
// Errors: "Local execution mutex registry is unavailable", "Local account execution lock is unavailable".
std::expected<LockHolder, std::string> take_account_execution_lock(const std::string& local_account_hash);

// The account's lease file, locked for the rest of the process; never waits for another process.
std::expected<void, std::string> take_account_lease(const std::string& local_account_hash);
// The same in a given folder (the lease folder of this user by default).
std::expected<void, std::string> take_account_lease_in(const std::string& local_account_hash,
                                                        const std::filesystem::path& folder);
// Lowercase hexadecimal SHA-256 of the hash text, then ".lock".
std::string lease_file_name(const std::string& local_account_hash);

// 1000000 + (pid mod 1000) * 1000 + (counter mod 1000), counter taken as a non-negative remainder.
std::int32_t fallback_client_id(std::int64_t process_id, std::int32_t counter);
// Takes the next value of the process's connect counter.
std::int32_t next_connect_counter();

// How the IBKR session connects: requests are small frames sent back to back, so they go out at once
// (TCP_NODELAY) instead of waiting for the peer's delayed acknowledgement.
tws::ConnectionOptions ibkr_connection_options();
// The TWS API connection of the IBKR session (`tws_connect` with the options above).
std::expected<std::unique_ptr<tws::TwsApiClient>, tws::TwsError> connect_tws(const std::string& address,
                                                                             std::int32_t client_id);

// Connects with the preferred client id; on any failure once more, after 250 ms, with the fallback
// client id. Both failing: "preferred client ID <id> failed: <first>; fallback client ID <id> failed:
// <second>". A read that is `abandoned` after the first failure makes no second try.
std::expected<std::unique_ptr<tws::TwsApiClient>, std::string> connect_ibkr(const std::string& address,
                                                                            std::int32_t preferred_client_id,
                                                                            const std::function<bool()>& abandoned = {});

// The requested account when it is given and not blank (exact match among the managed accounts),
// else the gateway's first account.
std::expected<std::string, std::string> check_managed_account(const std::vector<std::string>& managed,
                                                              const std::optional<std::string>& requested);

// "ibkr_" and the lowercase hexadecimal of the first 12 bytes of the SHA-256 of the id.
std::string account_hash(std::string_view account_id);
// Trimmed and upper-cased, at least two characters beginning with "DU".
bool is_paper_account(std::string_view account_id);

// "IBKR Paper ...1234" / "IBKR Live ...U1".
std::string account_alias(std::string_view account_id);

// Lowercase hexadecimal SHA-256.
std::string sha256_hex(std::string_view bytes);

}  // namespace kestrova::ibkr
