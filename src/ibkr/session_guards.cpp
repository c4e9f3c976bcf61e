/*
 * Guards broker sessions at three levels and opens the connections used under them. One
 * process-wide mutex serialises gateway operations, one mutex per account hash serialises
 * execution within the process, and a locked file per account keeps other processes out. The
 * mutexes are handed out as holders that release on destruction and mark the mutex unusable when
 * released by an exception. The rest connects with a fallback client id and derives hashes and
 * display names from account ids.
 */
#include "ibkr/session_guards.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <system_error>
#include <thread>

#include <openssl/evp.h>

#include "app/broker_services.h"
#include "app/unicode.h"
#include "platform/paths.h"

namespace kestrova::ibkr {
namespace {

using namespace std::chrono_literals;

PoisonableMutex& operation_lock() {
  static PoisonableMutex* lock = new PoisonableMutex();  // never destroyed: workers may outlive main
  return *lock;
}

struct ExecutionMutexRegistry {
  PoisonableMutex lock;
  // Shared pointers let a holder keep its mutex alive on its own; entries are added on first use
  // and not removed here.
  std::map<std::string, std::shared_ptr<PoisonableMutex>> accounts;
};

ExecutionMutexRegistry& mutex_registry() {
  static auto* registry = new ExecutionMutexRegistry();
  return *registry;
}

struct ExecutionLeaseRegistry {
  PoisonableMutex lock;
  // Closing one of these descriptors would give up the account's file lock, so they must stay
  // open.
  std::map<std::string, int> files;  // open, locked descriptors; kept until the process ends
};

ExecutionLeaseRegistry& lease_registry() {
  static auto* registry = new ExecutionLeaseRegistry();
  return *registry;
}

std::atomic<std::int32_t> connect_counter{0};

std::string hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::string errno_text(int error) { return std::system_category().message(error); }

}  // namespace

// ---- locks ----

bool PoisonableMutex::lock() { return lock_unless({}) == Taken::Yes; }

// An empty callback means an unbounded wait. Otherwise the mutex is tried before the callback is
// asked, so a free mutex is taken even if the caller has already gone, and a busy one is polled
// every kGiveUpPoll.
PoisonableMutex::Taken PoisonableMutex::lock_unless(const std::function<bool()>& give_up) {
  if (!give_up) {
    mutex_.lock();
  } else {
    while (!mutex_.try_lock()) {
      if (give_up()) return Taken::GaveUp;
      if (mutex_.try_lock_for(kGiveUpPoll)) break;
    }
  }
  // Checked after the mutex is obtained, because the previous holder may have marked it while this
  // thread waited. The mutex is given back first, so other waiters also wake and see the mark
  // instead of hanging.
  if (poisoned_.load()) {
    mutex_.unlock();
    return Taken::Unusable;
  }
  return Taken::Yes;
}

// The mark is set before the unlock so that the next thread to get in sees it. Nothing here clears
// it, so the mutex stays unusable from then on.
void PoisonableMutex::unlock(bool abnormal) {
  if (abnormal) poisoned_.store(true);
  mutex_.unlock();
}

bool PoisonableMutex::poisoned() const { return poisoned_.load(); }

LockHolder::LockHolder(std::shared_ptr<PoisonableMutex> keep, PoisonableMutex* mutex,
                       std::chrono::milliseconds release_pause)
    : keep_(std::move(keep)), mutex_(mutex), release_pause_(release_pause), uncaught_at_start_(std::uncaught_exceptions()) {}

LockHolder::LockHolder(LockHolder&& other) noexcept
    : keep_(std::move(other.keep_)),
      mutex_(other.mutex_),
      release_pause_(other.release_pause_),
      uncaught_at_start_(other.uncaught_at_start_) {
  // The moved-from holder must no longer unlock; otherwise the mutex would be unlocked twice.
  other.mutex_ = nullptr;
}

LockHolder::~LockHolder() { release(); }

// Does nothing on a second call, so an explicit release followed by the destructor is fine.
void LockHolder::release() {
  if (mutex_ == nullptr) return;
  // Compared with the count at the start, not with zero: a holder created while another exception
  // is already unwinding must not mark its mutex when it ends normally.
  const bool abnormal = std::uncaught_exceptions() > uncaught_at_start_;
  // The pause runs while the mutex is still held, so it delays the next holder as well as this
  // thread.
  if (release_pause_ > 0ms) std::this_thread::sleep_for(release_pause_);
  mutex_->unlock(abnormal);
  mutex_ = nullptr;
}

std::expected<LockHolder, std::string> take_gateway_operation_lock(const std::function<bool()>& abandoned) {
  PoisonableMutex& lock = operation_lock();
  switch (lock.lock_unless(abandoned)) {
    case PoisonableMutex::Taken::Yes: break;
    case PoisonableMutex::Taken::GaveUp: return std::unexpected(std::string(app::kReadOfGonePage));
    case PoisonableMutex::Taken::Unusable:
      return std::unexpected(std::string("Local IBKR Gateway operation lock is unavailable"));
  }
  // No shared pointer is needed, since this mutex is never destroyed.
  return LockHolder(nullptr, &lock, kOperationReleasePause);
}

std::expected<LockHolder, std::string> take_account_execution_lock(const std::string& local_account_hash) {
  ExecutionMutexRegistry& registry = mutex_registry();
  std::shared_ptr<PoisonableMutex> account;
  {
    if (!registry.lock.lock()) return std::unexpected(std::string("Local execution mutex registry is unavailable"));
    // Held for the map lookup alone. Waiting for the account mutex inside this block would make
    // one busy account stall the others.
    LockHolder held(nullptr, &registry.lock, 0ms);
    auto& entry = registry.accounts[local_account_hash];
    if (!entry) entry = std::make_shared<PoisonableMutex>();
    account = entry;
  }
  // Read before the pointer is moved into the holder, which then keeps the mutex alive for as long
  // as it is locked.
  PoisonableMutex* raw = account.get();
  if (!raw->lock()) return std::unexpected(std::string("Local account execution lock is unavailable"));
  return LockHolder(std::move(account), raw, 0ms);
}

std::string lease_file_name(const std::string& local_account_hash) {
  // Hashing gives a fixed name of 64 hex digits plus ".lock", whatever characters the input holds,
  // so it cannot contain a path separator.
  const auto digest = sha256(local_account_hash);
  return hex(digest.data(), digest.size()) + ".lock";
}

std::expected<void, std::string> take_account_lease(const std::string& local_account_hash) {
  auto folder = platform::account_locks_dir();
  if (!folder) return std::unexpected(std::string("Unable to resolve the local data directory"));
  return take_account_lease_in(local_account_hash, *folder);
}

std::expected<void, std::string> take_account_lease_in(const std::string& local_account_hash,
                                                        const std::filesystem::path& folder) {
  ExecutionLeaseRegistry& registry = lease_registry();
  if (!registry.lock.lock()) return std::unexpected(std::string("Local execution lease registry is unavailable"));
  LockHolder held(nullptr, &registry.lock, 0ms);
  // A repeated call succeeds at once. It must not reach flock again: a second open of the same
  // file counts as a separate owner, so the process would be refused by its own lock.
  if (registry.files.contains(local_account_hash)) return {};

  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) return std::unexpected("Unable to create local execution lock directory: " + made.message());
  const auto path = folder / lease_file_name(local_account_hash);
  // Close-on-exec: the lock must never be inherited by IB Gateway, a browser or WebKit's processes.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("Unable to open local account execution lock: " + errno_text(errno));
  // Does not wait: a lock held elsewhere is reported to the user at once. The kernel drops the
  // lock when the descriptor closes, also after a crash, so a leftover file does not block the
  // next start.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before the close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK || error == EAGAIN) {
      return std::unexpected(std::string(
          "This IBKR account is already owned by another Kestrova Desktop environment. Close the other app before "
          "automatic execution."));
    }
    return std::unexpected("Unable to lock local account execution lock: " + errno_text(error));
  }
  // From here the registry owns the descriptor, and the lease lasts as long as the process.
  registry.files.emplace(local_account_hash, fd);
  return {};
}

// ---- connection ----

std::int32_t fallback_client_id(std::int64_t process_id, std::int32_t counter) {
  // Keeps the id between 1000000 and 1999999: process 12345 with counter 7 gives 1345007. Adding
  // 1000 before the second remainder turns a negative value into 0 to 999, which matters once the
  // counter wraps.
  const std::int64_t pid_part = ((process_id % 1000) + 1000) % 1000;
  const std::int64_t counter_part = ((static_cast<std::int64_t>(counter) % 1000) + 1000) % 1000;
  return static_cast<std::int32_t>(1000000 + pid_part * 1000 + counter_part);
}

std::int32_t next_connect_counter() { return connect_counter.fetch_add(1); }

tws::ConnectionOptions ibkr_connection_options() {
  tws::ConnectionOptions options;
  options.no_delay = true;
  return options;
}

std::expected<std::unique_ptr<tws::TwsApiClient>, tws::TwsError> connect_tws(const std::string& address,
                                                                             std::int32_t client_id) {
  auto checked = tws::check_client_builder(tws::ClientBuilder{address, client_id, true});
  if (!checked) return std::unexpected(checked.error());
  return tws::start_tws_client(checked->address, checked->client_id, std::make_shared<tws::NoticeListeners>(),
                               ibkr_connection_options());
}

std::expected<std::unique_ptr<tws::TwsApiClient>, std::string> connect_ibkr(const std::string& address,
                                                                            std::int32_t preferred_client_id,
                                                                            const std::function<bool()>& abandoned) {
  // The preferred id may be refused, for example when another client uses it, so one more attempt
  // follows with an id built from the process id and a counter. If both fail, the error text
  // carries both reasons.
  auto first = connect_tws(address, preferred_client_id);
  if (first) return std::move(*first);
  // Asked between the attempts, so a caller that has gone does not cost a pause and a second
  // connection.
  if (abandoned && abandoned())
    return std::unexpected("preferred client ID " + std::to_string(preferred_client_id) + " failed: " +
                           first.error().display() + "; " + std::string(app::kReadOfGonePage));
  const std::int32_t fallback = fallback_client_id(::getpid(), next_connect_counter());
  std::this_thread::sleep_for(250ms);
  auto second = connect_tws(address, fallback);
  if (second) return std::move(*second);
  return std::unexpected("preferred client ID " + std::to_string(preferred_client_id) + " failed: " +
                         first.error().display() + "; fallback client ID " + std::to_string(fallback) +
                         " failed: " + second.error().display());
}

std::expected<std::string, std::string> check_managed_account(const std::vector<std::string>& managed,
                                                              const std::optional<std::string>& requested) {
  // A blank request counts as none and falls through to the first managed account. Any other text
  // must match exactly, with spaces and case included, and does not fall back to another account.
  if (requested && !app::trim_unicode_whitespace(*requested).empty()) {
    for (const auto& account : managed)
      if (account == *requested) return *requested;
    return std::unexpected(std::string("Requested IBKR account is not in the managed accounts list"));
  }
  if (managed.empty()) return std::unexpected(std::string("IBKR Gateway returned no managed accounts"));
  return managed.front();
}

std::string sha256_hex(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return hex(digest.data(), digest.size());
}

std::string account_hash(std::string_view account_id) {
  const auto digest = sha256(account_id);
  // The first 12 bytes give 24 hex digits after the prefix. Requests and file names depend on this
  // form, so changing the length would make stored hashes stop matching.
  return "ibkr_" + hex(digest.data(), 12);
}

bool is_paper_account(std::string_view account_id) {
  std::string text = app::trim_unicode_whitespace(account_id);
  // Upper-cases ASCII letters by hand, independent of the locale, so "du123" counts as paper too.
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text.size() >= 2 && text.starts_with("DU");
}

std::string account_alias(std::string_view account_id) {
  // The last four characters (whole UTF-8 sequences); the whole id when it is shorter.
  std::size_t start = account_id.size();
  for (int kept = 0; kept < 4 && start > 0;) {
    --start;
    // Bytes of the form 10xxxxxx continue a UTF-8 sequence and are not counted, so the cut falls
    // at the start of a character. "DU1234567" becomes "IBKR Paper ...4567".
    if ((static_cast<unsigned char>(account_id[start]) & 0xC0) != 0x80) ++kept;
  }
  return std::string("IBKR ") + (is_paper_account(account_id) ? "Paper" : "Live") + " ..." +
         std::string(account_id.substr(start));
}

}  // namespace kestrova::ibkr
