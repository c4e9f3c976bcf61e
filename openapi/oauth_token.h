#pragma once
// The OAuth grant as one record (`OAuthToken`), its JSON form, the expiry test, the token store
// interface (`TokenStorage`) with the client's file store, and the error of the whole OAuth part
// (`OAuthError`).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "openapi/error.h"

namespace kestrova::openapi {

struct OAuthToken {
  std::string client_id;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_at = 0;  // whole seconds since the Unix epoch
  friend bool operator==(const OAuthToken&, const OAuthToken&) = default;
};

// Whole seconds since the Unix epoch on the system clock (0 before 1970).
std::uint64_t unix_now_secs();

// True when fewer than 300 seconds (or `margin`) are left (an expiry in the past leaves 0).
bool token_is_expiring(const OAuthToken& token, std::uint64_t now);
bool token_is_expiring(const OAuthToken& token, std::uint64_t now, std::chrono::seconds margin);
inline bool token_is_expiring(const OAuthToken& token) { return token_is_expiring(token, unix_now_secs()); }

// now + seconds, saturating at the largest value instead of wrapping.
std::uint64_t expiry_after(std::uint64_t now, std::uint64_t seconds);

namespace oauth_error {
struct HomeDirectoryUnavailable {};
struct ReadTokenFile { std::string path; std::string error; };
struct ParseTokenFile { std::string path; std::string error; };
struct CreateDirectory { std::string path; std::string error; };
struct SerializeToken { std::string error; };
struct WriteTokenFile { std::string path; std::string error; };
struct NoToken {};
struct BindCallbackServer { std::uint16_t port = 0; std::string message; };
struct LocalAddress {};
struct CsrfMismatch {};
struct CodeExchange { std::string message; };
struct NoRefreshToken {};
struct TokenRefresh { std::string message; };
struct AuthorizationFailed { std::string message; };
struct CallbackChannelClosed {};
struct AuthorizationTimeout {};
struct Other { std::string message; };
// A client id that cannot name a token file (a path separator, "..", empty).
struct InvalidClientId { std::string client_id; };
}  // namespace oauth_error

struct OAuthError {
  using Kind = std::variant<oauth_error::HomeDirectoryUnavailable, oauth_error::ReadTokenFile, oauth_error::ParseTokenFile,
                            oauth_error::CreateDirectory, oauth_error::SerializeToken, oauth_error::WriteTokenFile,
                            oauth_error::NoToken, oauth_error::BindCallbackServer, oauth_error::LocalAddress,
                            oauth_error::CsrfMismatch, oauth_error::CodeExchange, oauth_error::NoRefreshToken,
                            oauth_error::TokenRefresh, oauth_error::AuthorizationFailed,
                            oauth_error::CallbackChannelClosed, oauth_error::AuthorizationTimeout, oauth_error::Other,
                            oauth_error::InvalidClientId>;
  Kind kind;
  template <class K>
  bool is() const { return std::holds_alternative<K>(kind); }
};

std::string oauth_error_display(const OAuthError& error);

// The token file's JSON: an object with the four keys (or an array of the four values in order),
// strictly read; then only whitespace.
std::expected<OAuthToken, JsonDecodeError> read_oauth_token(std::string_view text);
// "{\n  \"client_id\": …,\n  \"access_token\": …,\n  \"refresh_token\": … or null,\n  \"expires_at\": N\n}"
std::string write_oauth_token(const OAuthToken& token);

// Where tokens are kept. Shared; usable from any thread.
class TokenStorage {
 public:
  virtual ~TokenStorage() = default;
  // The stored token of the client, or none; never fails.
  virtual std::optional<OAuthToken> load(const std::string& client_id) = 0;
  virtual std::expected<void, OAuthError> save(const OAuthToken& token) = 0;
};

// One JSON file per client id under ~/.longbridge/openapi/tokens/, the folder 0700 and the file 0600,
// written through a temporary sibling that is renamed over the file.
class FileTokenStorage final : public TokenStorage {
 public:
  std::optional<OAuthToken> load(const std::string& client_id) override;
  std::expected<void, OAuthError> save(const OAuthToken& token) override;
};

std::shared_ptr<TokenStorage> file_token_storage_new();

// The token file of a client id under $HOME (else the password database's home folder).
std::expected<std::filesystem::path, OAuthError> token_file_path(const std::string& client_id);
std::expected<OAuthToken, OAuthError> load_token_file(const std::filesystem::path& path);
std::expected<void, OAuthError> save_token_file(const std::filesystem::path& path, const OAuthToken& token);

}  // namespace kestrova::openapi
