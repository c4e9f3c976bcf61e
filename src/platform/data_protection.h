#pragma once
// Protecting the user's secrets at rest: AES-256-GCM under a key that lives in the Secret Service
// when one answers, else in a 0600 key file inside a 0700 folder.
//
// A protected blob is: 01 00 00 00, a version byte naming the key store (1 Secret Service,
// 2 key file), a 12-byte nonce, the ciphertext and a 16-byte tag. The five header bytes are
// authenticated with the ciphertext.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::platform {

using ProtectionKey = std::array<std::uint8_t, 32>;

// Where a key lives. `load` answers none when no key is stored yet; `create` stores a fresh one.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual std::string_view name() const = 0;
  virtual std::uint8_t version() const = 0;
  virtual std::expected<std::optional<ProtectionKey>, std::string> load() = 0;
  virtual std::expected<ProtectionKey, std::string> create() = 0;
};

inline constexpr std::uint8_t kSecretServiceVersion = 1;
inline constexpr std::uint8_t kKeyFileVersion = 2;

// The key in `<folder>/data-protection.key` (folder 0700, file 0600, written atomically).
std::unique_ptr<KeyStore> key_file_store(std::filesystem::path folder);
// The key in the Secret Service (libsecret); every call gives up after `limit`.
std::unique_ptr<KeyStore> secret_service_store(std::chrono::milliseconds limit = std::chrono::seconds(2));

class DataProtection {
 public:
  // `preferred` protects new data when it answers; `fallback` otherwise. Either may be null.
  DataProtection(std::unique_ptr<KeyStore> preferred, std::unique_ptr<KeyStore> fallback);
  ~DataProtection();

  std::expected<std::string, std::string> protect(std::string_view plain);
  std::expected<std::string, std::string> unprotect(std::string_view blob);
  // True when the bytes begin with 01 00 00 00.
  static bool looks_protected(std::string_view bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process's protection: the Secret Service, else the key file in the app-data folder's
// "protection" folder. Which store protects new data is logged once.
DataProtection& user_data_protection();

}  // namespace kestrova::platform
