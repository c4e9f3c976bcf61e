/*
 * Encrypts and decrypts the user's data with AES-256-GCM under a key kept in one of two stores:
 * the desktop's Secret Service, or a private key file when that cannot be used. Protecting picks
 * the first store that yields a key, creating one if needed, and writes the store's version into
 * the blob; unprotecting reads that version to find the store again. A store must tell "no key
 * yet" from "cannot say", because a new key is created on the first answer alone. The chosen store
 * and the cached keys are shared state under one mutex.
 */
#include "platform/data_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <libsecret/secret.h>
#include <spdlog/spdlog.h>

#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/private_folder.h"

namespace kestrova::platform {
namespace {

// A blob is header, nonce, ciphertext and tag in that order. Ten bytes of plain text make 43: the
// header at 0 to 4, the nonce at 5 to 16, the ciphertext at 17 to 26 and the tag at 27 to 42.
constexpr std::size_t kHeader = 5;
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

std::expected<ProtectionKey, std::string> fresh_key() {
  ProtectionKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::unexpected(std::string("no random bytes"));
  return key;
}

// Writes two lowercase digits for each byte, high half first: 0xA7 becomes "a7". from_hex accepts
// exactly this form and refuses uppercase.
std::string to_hex(const ProtectionKey& key) {
  static const char* kDigits = "0123456789abcdef";
  std::string text;
  for (auto byte : key) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

std::optional<ProtectionKey> from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  ProtectionKey key{};
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < key.size(); ++i) {
    int high = digit(text[2 * i]);
    int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return key;
}

// ---- key file ----

class KeyFileStore : public KeyStore {
 public:
  explicit KeyFileStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::string_view name() const override { return "key file"; }
  std::uint8_t version() const override { return kKeyFileVersion; }

  std::expected<std::optional<ProtectionKey>, std::string> load() override {
    // The key's folder is checked along its whole path, as every private folder is.
    auto folder = open_private_folder(folder_, false);
    if (!folder) {
      // A missing folder means that no key was stored yet, so the caller may create one. Any other
      // fault is an error, which keeps a new key from being made beside one that merely could not
      // be reached.
      if (folder.error() == PrivateFolderError::Missing) return std::optional<ProtectionKey>();
      return std::unexpected(std::string("key folder is not private to this user"));
    }
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the open from hanging
    // if the name belongs to a FIFO.
    const int fd = ::openat(folder->fd(), "data-protection.key", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return std::optional<ProtectionKey>();
      return std::unexpected(std::string(errno == ELOOP ? "key file is not private to this user" : "key file cannot be inspected"));
    }
    struct stat info {};
    // The checks look at the open descriptor, so they concern the very file that is read below,
    // even if the name is replaced meanwhile. Mode 0600 passes; 0640 fails, because 0640 & 077
    // leaves 040.
    const bool private_file = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
                              (info.st_mode & 077) == 0;
    ProtectionKey key{};
    ssize_t count = -1;
    if (private_file) {
      // One byte more than a key, so that a file that is too long shows as a count of 33 and is
      // reported as damaged instead of being cut to fit.
      std::uint8_t bytes[33];
      do count = ::read(fd, bytes, sizeof bytes);
      while (count < 0 && errno == EINTR);
      if (count == 32) std::copy(bytes, bytes + 32, key.begin());
      // The stack copy of the key is wiped with a call that the compiler does not drop as a dead
      // store.
      OPENSSL_cleanse(bytes, sizeof bytes);
    }
    ::close(fd);
    if (!private_file) return std::unexpected(std::string("key file is not private to this user"));
    if (count < 0) return std::unexpected(std::string("key file cannot be read"));
    if (count != 32) return std::unexpected(std::string("key file is damaged"));
    return std::optional<ProtectionKey>(key);
  }

  std::expected<ProtectionKey, std::string> create() override {
    if (!ensure_private_folder(folder_)) return std::unexpected(std::string("key folder cannot be made private"));
    auto key = fresh_key();
    if (!key) return key;
    // The key is published with link(2), which never replaces a key that another process stored
    // meanwhile; that one is used instead.
    std::string pattern = (folder_ / ".data-protection.key.tmp-XXXXXX").string();
    // mkostemp writes the chosen name into its argument, so it needs a writable buffer ending in a
    // zero byte. The temporary file lies in the key's own folder because link(2) cannot cross file
    // systems.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string("key file cannot be created"));
    const std::string temporary(name.data());
    // The content is synced before the name is published, so that the final name does not come to
    // stand for a key that has not reached the disk. A short write counts as a failure.
    bool written = ::fchmod(fd, 0600) == 0 &&
                   ::write(fd, key->data(), key->size()) == static_cast<ssize_t>(key->size()) && ::fsync(fd) == 0;
    // The close comes first in the expression so that it runs even when writing failed.
    written = (::close(fd) == 0) && written;
    const auto target = folder_ / "data-protection.key";
    const bool linked = written && ::link(temporary.c_str(), target.c_str()) == 0;
    // Saved at once, since the unlink below may change errno.
    const int link_error = errno;
    ::unlink(temporary.c_str());
    if (!written) return std::unexpected(std::string("key file cannot be written"));
    if (!linked) {
      if (link_error != EEXIST) return std::unexpected(std::string("key file cannot be published"));
      // Another process published first. Its key is read back through load, with all its checks,
      // so that both processes use the same one.
      auto existing = load();
      if (!existing) return std::unexpected(existing.error());
      if (!*existing) return std::unexpected(std::string("key file vanished"));
      return **existing;
    }
    // Syncing the folder makes the new name itself last through a crash. The key is returned
    // whether or not this works.
    const int directory = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
      ::fsync(directory);
      ::close(directory);
    }
    return *key;
  }

 private:
  std::filesystem::path folder_;
};

// ---- Secret Service ----

const SecretSchema* key_schema() {
  // Static, because a helper thread abandoned after its time limit may still be using the schema.
  // The entry with the null name ends the attribute list.
  static const SecretSchema schema = {"com.kestrova.desktop.DataProtection",
                                      SECRET_SCHEMA_NONE,
                                      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// A session bus is there to ask; without one the Secret Service is not tried (and no bus is
// launched on the user's behalf).
bool session_bus_present() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // The runtime folder must be an absolute path, and the bus entry in it must be a socket; a plain
  // file of that name does not count.
  if (runtime == nullptr || *runtime != '/') return false;
  struct stat info {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Runs a libsecret call on a helper thread and waits at most `limit`; a call that has not answered
// by then is cancelled and abandoned.
template <typename T>
std::expected<T, std::string> with_time_limit(std::chrono::milliseconds limit,
                                              std::function<std::expected<T, std::string>(GCancellable*)> call) {
  // Owned jointly by the caller and the detached thread, so whichever finishes last frees it. For
  // the same reason the call must own what it captures: it can outlive the function that started
  // it.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::expected<T, std::string>> result;
    GCancellable* cancellable = g_cancellable_new();
    ~Shared() { g_object_unref(cancellable); }
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, call = std::move(call)] {
    // Runs without the lock; holding it would keep the waiting side from returning when its time
    // is up.
    auto result = call(shared->cancellable);
    std::lock_guard lock(shared->mutex);
    shared->result = std::move(result);
    shared->done.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  // The predicate covers a result stored before the wait began as well as spurious wakeups.
  if (!shared->done.wait_for(lock, limit, [&] { return shared->result.has_value(); })) {
    g_cancellable_cancel(shared->cancellable);
    return std::unexpected(std::string("Secret Service did not answer in time"));
  }
  return std::move(*shared->result);
}

// Takes over the error and frees it, so the caller must not use it afterwards. With a null error
// the text is `what` alone.
std::string error_text(GError* error, std::string_view what) {
  std::string text(what);
  if (error != nullptr) {
    text += ": ";
    text += error->message;
    g_error_free(error);
  }
  return text;
}

class SecretServiceStore : public KeyStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds limit) : limit_(limit) {}
  std::string_view name() const override { return "Secret Service"; }
  std::uint8_t version() const override { return kSecretServiceVersion; }

  // The keyring is never asked to unlock or to create a collection: either would open a password
  // dialog and hold the call, and an abandoned prompt leaves the keyring in a bad state. A locked
  // keyring counts as not answering; the key file serves instead.
  std::expected<std::optional<ProtectionKey>, std::string> load() override {
    if (!session_bus_present()) return std::unexpected(std::string("no session bus"));
    return with_time_limit<std::optional<ProtectionKey>>(
        limit_, [](GCancellable* cancellable) -> std::expected<std::optional<ProtectionKey>, std::string> {
          GError* error = nullptr;
          SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                            cancellable, &error);
          if (service == nullptr) return std::unexpected(error_text(error, "Secret Service unavailable"));
          GHashTable* attributes = secret_attributes_build(key_schema(), "purpose", "data-protection-key", nullptr);
          // The flags ask for secrets but not for unlocking, so a locked item comes back marked as
          // locked and no dialog opens.
          GList* items = secret_service_search_sync(service, key_schema(), attributes, SECRET_SEARCH_LOAD_SECRETS,
                                                    cancellable, &error);
          g_hash_table_unref(attributes);
          std::expected<std::optional<ProtectionKey>, std::string> result = std::optional<ProtectionKey>();
          if (error != nullptr) result = std::unexpected(error_text(error, "Secret Service lookup failed"));
          bool locked = false;
          // Stops at the first item that gives a key or a damaged one. Locked items are noted and
          // passed over, since an unlocked one may follow.
          for (GList* entry = items; entry != nullptr && result && !*result; entry = entry->next) {
            auto* item = static_cast<SecretItem*>(entry->data);
            SecretValue* value = secret_item_get_secret(item);
            if (secret_item_get_locked(item) || value == nullptr) {
              locked = true;
            } else {
              auto key = from_hex(secret_value_get_text(value));
              result = key ? std::expected<std::optional<ProtectionKey>, std::string>(key)
                           : std::unexpected(std::string("Secret Service key is damaged"));
            }
            if (value != nullptr) secret_value_unref(value);
          }
          g_list_free_full(items, g_object_unref);
          g_object_unref(service);
          // A locked match is an error and not "no key": an empty answer would let key_of create a
          // second key while the first still exists.
          if (result && !*result && locked) return std::unexpected(std::string("Secret Service keyring is locked"));
          return result;
        });
  }

  std::expected<ProtectionKey, std::string> create() override {
    if (!session_bus_present()) return std::unexpected(std::string("no session bus"));
    auto key = fresh_key();
    if (!key) return key;
    auto stored = with_time_limit<bool>(limit_, [hex = to_hex(*key)](GCancellable* cancellable) -> std::expected<bool, std::string> {
      GError* error = nullptr;
      SecretService* service =
          secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
      if (service == nullptr) return std::unexpected(error_text(error, "Secret Service unavailable"));
      // The alias may lead to no collection without an error being set, which error_text copes
      // with.
      SecretCollection* collection =
          secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error);
      std::expected<bool, std::string> result = true;
      if (collection == nullptr) {
        result = std::unexpected(error_text(error, "Secret Service has no default keyring"));
      } else if (secret_collection_get_locked(collection)) {
        result = std::unexpected(std::string("Secret Service keyring is locked"));
      } else {
        GHashTable* attributes = secret_attributes_build(key_schema(), "purpose", "data-protection-key", nullptr);
        // The length -1 tells libsecret that the text ends at its zero byte.
        SecretValue* value = secret_value_new(hex.c_str(), -1, "text/plain");
        // With the replace flag, an item that has the same attributes is overwritten and not
        // joined by a second one.
        SecretItem* item = secret_item_create_sync(collection, key_schema(), attributes, "Kestrova Desktop data protection key",
                                                   value, SECRET_ITEM_CREATE_REPLACE, cancellable, &error);
        secret_value_unref(value);
        g_hash_table_unref(attributes);
        if (item == nullptr) result = std::unexpected(error_text(error, "Secret Service store failed"));
        else g_object_unref(item);
      }
      if (collection != nullptr) g_object_unref(collection);
      g_object_unref(service);
      return result;
    });
    // The key is handed out after the service has confirmed storing it, so nothing gets sealed
    // under a key whose storing failed.
    if (!stored) return std::unexpected(stored.error());
    return *key;
  }

 private:
  // Bounds each load and each create on its own; a first protect that needs both can wait up to
  // twice this long.
  std::chrono::milliseconds limit_;
};

std::expected<std::string, std::string> seal(const ProtectionKey& key, std::uint8_t version, std::string_view plain) {
  // The zero fill supplies header bytes 1 to 3, which looks_protected expects to be zero.
  std::string blob(kHeader + kNonce + plain.size() + kTag, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = 1;
  out[4] = version;
  // Every blob gets a new random nonce, since GCM loses its protection when a nonce is used twice
  // with the same key.
  if (RAND_bytes(out + kHeader, kNonce) != 1) return std::unexpected(std::string("no random bytes"));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::unexpected(std::string("cipher unavailable"));
  int length = 0;
  // The update with a null output feeds in the header as authenticated data: it stays readable,
  // but changing its version byte makes opening fail. GCM adds no padding, so the ciphertext is as
  // long as the plain text and the tag follows it directly.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), out + kHeader) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &length, out, kHeader) == 1 &&
            EVP_EncryptUpdate(ctx, out + kHeader + kNonce, &length, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out + kHeader + kNonce + length, &length) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, out + kHeader + kNonce + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::unexpected(std::string("encryption failed"));
  return blob;
}

// The blob must hold at least 33 bytes, or the subtraction for the body length wraps around;
// unprotect checks this before calling.
std::expected<std::string, std::string> open_blob(const ProtectionKey& key, std::string_view blob) {
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  const std::size_t body = blob.size() - kHeader - kNonce - kTag;
  std::string plain(body, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::unexpected(std::string("cipher unavailable"));
  int length = 0;
  std::string tag(blob.substr(blob.size() - kTag));
  // Mirrors seal: same header, same nonce position. The tag has to be set before the final step,
  // which is where it is compared.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), in + kHeader) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &length, in, kHeader) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &length, in + kHeader + kNonce,
                              static_cast<int>(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + length, &length) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // Decrypted bytes are written before the tag has been verified, so they are wiped when it does
    // not match.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(std::string("protected data does not open with this user's key"));
  }
  return plain;
}

}  // namespace

std::unique_ptr<KeyStore> key_file_store(std::filesystem::path folder) {
  return std::make_unique<KeyFileStore>(std::move(folder));
}

std::unique_ptr<KeyStore> secret_service_store(std::chrono::milliseconds limit) {
  return std::make_unique<SecretServiceStore>(limit);
}

// Both public operations hold the mutex while they use this state, including during calls to a
// store. Other callers wait meanwhile, and two threads cannot both create a key.
struct DataProtection::State {
  std::unique_ptr<KeyStore> preferred;
  std::unique_ptr<KeyStore> fallback;
  std::mutex mutex;
  // Indexed by store version; 256 slots cover every value of the version byte.
  std::optional<ProtectionKey> keys[256];
  // Points into preferred or fallback and is null until a store has yielded a key. Once set it
  // does not change, so one run protects everything under the same store.
  KeyStore* protecting = nullptr;

  KeyStore* store_of(std::uint8_t version) {
    if (preferred && preferred->version() == version) return preferred.get();
    if (fallback && fallback->version() == version) return fallback.get();
    return nullptr;
  }

  // The key of a store, created when `create` is set and none is stored yet.
  std::expected<std::optional<ProtectionKey>, std::string> key_of(KeyStore& store, bool create) {
    auto& cached = keys[store.version()];
    // Just a key that was found is cached. A failure or an absent key is asked for again on the
    // next call, so a keyring unlocked later can still be used.
    if (cached) return cached;
    auto loaded = store.load();
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded && create) {
      auto created = store.create();
      if (!created) return std::unexpected(created.error());
      *loaded = *created;
    }
    if (*loaded) cached = **loaded;
    return *loaded;
  }

  ~State() {
    for (auto& key : keys)
      if (key) OPENSSL_cleanse(key->data(), key->size());
  }
};

DataProtection::DataProtection(std::unique_ptr<KeyStore> preferred, std::unique_ptr<KeyStore> fallback)
    : state_(std::make_unique<State>()) {
  state_->preferred = std::move(preferred);
  state_->fallback = std::move(fallback);
}

// Defined here because destroying the unique_ptr needs the complete State type.
DataProtection::~DataProtection() = default;

// Tests the four marker bytes and nothing more: neither the version byte nor the minimum length is
// looked at.
bool DataProtection::looks_protected(std::string_view bytes) {
  return bytes.size() >= 4 && bytes[0] == '\x01' && bytes[1] == '\0' && bytes[2] == '\0' && bytes[3] == '\0';
}

std::expected<std::string, std::string> DataProtection::protect(std::string_view plain) {
  std::lock_guard lock(state_->mutex);
  if (state_->protecting == nullptr) {
    // The order is the preference. If a locked keyring led one run to the key file and a later run
    // reaches the keyring, blobs from both still open, because each names its store in byte 4.
    for (KeyStore* store : {state_->preferred.get(), state_->fallback.get()}) {
      if (store == nullptr) continue;
      auto key = state_->key_of(*store, true);
      if (key && *key) {
        state_->protecting = store;
        spdlog::info("Data protection keeps its key in the {}", store->name());
        break;
      }
      spdlog::warn("Data protection cannot use the {}: {}", store->name(), key ? std::string("no key") : key.error());
    }
    if (state_->protecting == nullptr) return std::unexpected(std::string("no key store answers"));
  }
  // The chosen store's key is already cached by now, so this does not go back to the store.
  auto key = state_->key_of(*state_->protecting, true);
  if (!key || !*key) return std::unexpected(key ? std::string("no key") : key.error());
  return seal(**key, state_->protecting->version(), plain);
}

std::expected<std::string, std::string> DataProtection::unprotect(std::string_view blob) {
  // The length check covers both the read of byte 4 and the subtraction in open_blob.
  if (!looks_protected(blob) || blob.size() < kHeader + kNonce + kTag)
    return std::unexpected(std::string("not protected data"));
  std::lock_guard lock(state_->mutex);
  KeyStore* store = state_->store_of(static_cast<std::uint8_t>(blob[4]));
  if (store == nullptr) return std::unexpected(std::string("unknown protection version"));
  // Nothing is created here, since a new key could not open data sealed under an earlier one.
  auto key = state_->key_of(*store, false);
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(std::string("the key of this data is not stored"));
  return open_blob(**key, blob);
}

DataProtection& user_data_protection() {
  // Built once, on first use, and never deleted, so the reference stays valid until the process
  // ends. Without an application data folder there is no fallback, and protect skips the null
  // store.
  static DataProtection* protection = [] {
    auto folder = app_data_dir();
    std::unique_ptr<KeyStore> fallback;
    if (folder) fallback = key_file_store(*folder / "protection");
    return new DataProtection(secret_service_store(), std::move(fallback));
  }();
  return *protection;
}

}  // namespace kestrova::platform
