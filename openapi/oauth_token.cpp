/*
 * Keeps OAuth tokens as JSON files, one per client id, and supplies the expiry arithmetic and
 * error texts around them. A save turns the client id into a path, the token into text and the
 * text into a synced temporary file that replaces the old one; a load runs the same path step,
 * then reads, checks UTF-8 and parses. The free functions report each failure as an OAuthError,
 * which FileTokenStorage passes on when saving and reduces to "no token" when loading. No state is
 * held in memory between calls, so the files are the only thing that calls share.
 */
#include "openapi/oauth_token.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/utf8.h"
#include "openapi/json_reader.h"
#include "openapi/trace.h"

namespace kestrova::openapi {
namespace {

// Inherits the call operator of each lambda and merges them into one overload set, so std::visit
// can pick the handler by the type of the alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets Overloaded{...} take its base types from the lambdas, whose types cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Gives, for ENOENT, "No such file or directory (os error 2)". The folder errors in
// save_token_file build the same shape from a std::error_code.
std::string errno_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

}  // namespace

std::uint64_t unix_now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The sign is tested before the cast: a negative count would wrap to a huge time and make tokens
  // look expired.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

bool token_is_expiring(const OAuthToken& token, std::uint64_t now) {
  return token_is_expiring(token, now, std::chrono::seconds(300));
}

bool token_is_expiring(const OAuthToken& token, std::uint64_t now, std::chrono::seconds margin) {
  // The comparison comes first because the unsigned subtraction would wrap for a token already
  // past its expiry.
  std::uint64_t left = token.expires_at > now ? token.expires_at - now : 0;
  // With margin 300 and expires_at 1000, now = 701 leaves 299 and gives true, while now = 700
  // leaves 300 and gives false. A zero or negative margin gives false whatever is left; testing it
  // first also keeps a negative count from becoming a huge unsigned one.
  return margin.count() > 0 && left < static_cast<std::uint64_t>(margin.count());
}

std::uint64_t expiry_after(std::uint64_t now, std::uint64_t seconds) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Compares against the room left above now, since now + seconds could already have wrapped. With
  // now = 10, any seconds above max - 10 gives max.
  return seconds > max - now ? max : now + seconds;
}

std::string oauth_error_display(const OAuthError& error) {
  using namespace oauth_error;
  // There is no catch-all handler, so a new alternative in OAuthError::Kind fails to compile until
  // it gets a text here. The handlers spell out std::string because std::visit needs one return
  // type from them all.
  return std::visit(
      Overloaded{
          [](const HomeDirectoryUnavailable&) -> std::string { return "cannot determine home directory"; },
          [](const ReadTokenFile& e) -> std::string { return "failed to read token file " + e.path + ": " + e.error; },
          [](const ParseTokenFile& e) -> std::string { return "failed to parse token file " + e.path + ": " + e.error; },
          [](const CreateDirectory& e) -> std::string { return "failed to create directory " + e.path + ": " + e.error; },
          [](const SerializeToken& e) -> std::string { return "failed to serialize token: " + e.error; },
          [](const WriteTokenFile& e) -> std::string { return "failed to write token file " + e.path + ": " + e.error; },
          [](const NoToken&) -> std::string { return "no token available"; },
          [](const BindCallbackServer& e) -> std::string {
            return "failed to bind callback server on port " + std::to_string(e.port) + ": " + e.message;
          },
          [](const LocalAddress&) -> std::string { return "failed to get local address"; },
          [](const CsrfMismatch&) -> std::string { return "CSRF token mismatch"; },
          [](const CodeExchange& e) -> std::string { return "failed to exchange code for token: " + e.message; },
          [](const NoRefreshToken&) -> std::string { return "no refresh token available"; },
          [](const TokenRefresh& e) -> std::string { return "failed to refresh token: " + e.message; },
          [](const AuthorizationFailed& e) -> std::string { return "OAuth authorization failed: " + e.message; },
          [](const CallbackChannelClosed&) -> std::string { return "callback channel closed unexpectedly"; },
          [](const AuthorizationTimeout&) -> std::string {
            return "authorization timeout - no response received within 5 minutes";
          },
          [](const Other& e) -> std::string { return e.message; },
          [](const InvalidClientId& e) -> std::string { return "invalid client id for a token file: " + e.client_id; },
      },
      error.kind);
}

std::expected<OAuthToken, JsonDecodeError> read_oauth_token(std::string_view text) {
  auto outcome = json::read_with<OAuthToken>(text, [](json::Reader& r) {
    OAuthToken out;
    // Names, flags and the switch below go by the same index, so a change in order must be made in
    // all three. refresh_token is the one field whose flag is false.
    r.read_record({{"client_id", "access_token", "refresh_token", "expires_at"},
                   {true, true, false, true},
                   [&](std::size_t i) {
                     switch (i) {
                       case 0: out.client_id = r.read_string(); break;
                       case 1: out.access_token = r.read_string(); break;
                       case 2:
                         // An explicit null and the default-constructed field end up alike, as an
                         // empty optional. This reads back what write_oauth_token puts out for a
                         // token without a refresh token.
                         if (r.take_null()) {
                           out.refresh_token.reset();
                         } else {
                           out.refresh_token = r.read_string();
                         }
                         break;
                       case 3: out.expires_at = r.read_u64(); break;
                     }
                   },
                   true,
                   "struct OAuthToken with 4 elements"});
    // Runs inside the callback so that trailing text fails the whole read, just like a bad field.
    r.expect_end();
    return out;
  });
  if (outcome.failure) return std::unexpected(std::move(outcome.failure->error));
  return std::move(*outcome.value);
}

std::string write_oauth_token(const OAuthToken& token) {
  std::string out = "{\n";
  out += "  \"client_id\": " + json::write_string(token.client_id) + ",\n";
  out += "  \"access_token\": " + json::write_string(token.access_token) + ",\n";
  // The key is written even without a refresh token, so a saved file has all four keys.
  out += "  \"refresh_token\": " + (token.refresh_token ? json::write_string(*token.refresh_token) : std::string("null")) + ",\n";
  out += "  \"expires_at\": " + std::to_string(token.expires_at) + "\n}";
  return out;
}

std::expected<std::filesystem::path, OAuthError> token_file_path(const std::string& client_id) {
  // The id becomes the last component of the path, so it must not reach another folder. A NUL is
  // refused because c_str() calls would end the path there. ".." is refused anywhere, so "a..b"
  // fails while "a.b" passes; "." needs its own test since it would name the tokens folder itself.
  if (client_id.empty() || client_id == "." || client_id == ".." || client_id.find('/') != std::string::npos ||
      client_id.find('\\') != std::string::npos || client_id.find('\0') != std::string::npos ||
      client_id.find("..") != std::string::npos) {
    return std::unexpected(OAuthError{oauth_error::InvalidClientId{client_id}});
  }
  std::string home;
  // An empty HOME counts as unset; otherwise the result would be a path relative to the working
  // directory.
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    return std::unexpected(OAuthError{oauth_error::HomeDirectoryUnavailable{}});
  }
  return std::filesystem::path(home) / ".longbridge" / "openapi" / "tokens" / client_id;
}

std::expected<OAuthToken, OAuthError> load_token_file(const std::filesystem::path& path) {
  trace::debug("openapi::oauth::token_storage", "loading token from disk", {"path", path.string()});
  std::ifstream in(path, std::ios::binary);
  std::string text;
  std::string error;
  if (!in) {
    // A stream is not required to set errno when opening fails, so zero is replaced by ENOENT to
    // keep the message from reporting success.
    error = errno_text(errno ? errno : ENOENT);
  } else {
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    // Bytes that are not UTF-8 count as a read failure, not a parse failure, so the parser gets
    // only valid text.
    if (!base::is_valid_utf8(text)) error = "stream did not contain valid UTF-8";
  }
  if (!error.empty()) {
    trace::debug("openapi::oauth::token_storage", "failed to read token file", {"path", path.string()}, {"error", error});
    return std::unexpected(OAuthError{oauth_error::ReadTokenFile{path.string(), error}});
  }
  auto token = read_oauth_token(text);
  if (!token) {
    trace::warn("openapi::oauth::token_storage", "failed to parse token file",
                {"path", path.string()}, {"error", token.error().text()});
    return std::unexpected(OAuthError{oauth_error::ParseTokenFile{path.string(), token.error().text()}});
  }
  trace::debug("openapi::oauth::token_storage", "token loaded successfully", {"path", path.string()});
  return std::move(*token);
}

std::expected<void, OAuthError> save_token_file(const std::filesystem::path& path, const OAuthToken& token) {
  trace::debug("openapi::oauth::token_storage", "saving token to disk", {"path", path.string()});
  auto folder = path.parent_path();
  // A bare file name has no parent path; the folder steps are then skipped and the file goes to
  // the working directory.
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!ec && !std::filesystem::is_directory(folder)) ec = std::make_error_code(std::errc::not_a_directory);
    // Also narrows a folder that existed before with wider permissions. Parent folders keep
    // theirs.
    if (!ec && ::chmod(folder.c_str(), 0700) != 0) ec = std::error_code(errno, std::generic_category());
    if (ec) {
      std::string error = ec.message() + " (os error " + std::to_string(ec.value()) + ")";
      trace::error("openapi::oauth::token_storage", "failed to create token directory",
                   {"path", folder.string()}, {"error", error});
      return std::unexpected(OAuthError{oauth_error::CreateDirectory{folder.string(), error}});
    }
  }
  std::string text = write_oauth_token(token);
  // Takes the error number as an argument because close and unlink may overwrite errno; callers
  // save it before cleaning up.
  auto fail = [&](int e) -> std::expected<void, OAuthError> {
    std::string error = errno_text(e);
    trace::error("openapi::oauth::token_storage", "failed to write token file", {"path", path.string()}, {"error", error});
    return std::unexpected(OAuthError{oauth_error::WriteTokenFile{path.string(), error}});
  };
  // A temporary sibling, written and synced, then renamed over the file: a failed save leaves the old
  // file whole.
  std::string temp = path.string() + ".tmp-" + std::to_string(::getpid());
  // O_TRUNC reuses a leftover of the same name, and O_NOFOLLOW refuses a symbolic link there. The
  // mode 0600 applies only when the file is created.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno);
  std::size_t written = 0;
  while (written < text.size()) {
    // A write may take only part of the text: if 120 of 200 bytes go out, the next round starts at
    // 120 with 80 left.
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(e);
    }
    written += static_cast<std::size_t>(n);
  }
  // fchmod covers a reused leftover, which keeps its old mode. The sync must precede the rename,
  // or a crash could leave the final name on incomplete data.
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(e);
  }
  ::close(fd);
  // Both names are in one folder, hence normally on one file system, where rename swaps the file
  // in a single step: a reader sees the old token or the new one.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return fail(e);
  }
  // Syncs the folder so that the rename itself survives a crash. Errors are ignored because the
  // new file is already in place.
  if (!folder.empty()) {
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  trace::debug("openapi::oauth::token_storage", "token saved successfully", {"path", path.string()});
  return {};
}

std::optional<OAuthToken> FileTokenStorage::load(const std::string& client_id) {
  auto path = token_file_path(client_id);
  // A refused id and a failed read look the same to the caller; the latter leaves its reason in
  // the trace.
  if (!path) return std::nullopt;
  auto token = load_token_file(*path);
  if (!token) return std::nullopt;
  return std::move(*token);
}

std::expected<void, OAuthError> FileTokenStorage::save(const OAuthToken& token) {
  // The file is chosen by the token's own client_id, so load finds it under that same id.
  auto path = token_file_path(token.client_id);
  if (!path) return std::unexpected(path.error());
  return save_token_file(*path, token);
}

std::shared_ptr<TokenStorage> file_token_storage_new() { return std::make_shared<FileTokenStorage>(); }

}  // namespace kestrova::openapi
