/*
 * Keeps the manager's process-wide state and reads and writes the records in the runtime folder.
 * State files go through write_state_file, which replaces the target by a rename, while
 * credentials go through the private store. Reading runs the other way: text is parsed with
 * repeated keys refused, checked to be an object, then handed to the record's reader. Failures
 * come back as values, except that read_gateway_config turns them into a default configuration.
 */
#include "managed_gateway/runtime_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/json_read.h"
#include "app/records/json_write.h"
#include "app/records/record_reader.h"
#include "app/unicode.h"
#include "managed_gateway/detection.h"
#include "platform/atomic_file.h"
#include "platform/lock_file.h"

namespace kestrova::managed_gateway {
namespace {

using json_read::Json;

// Guards registered_dir only. The read-only flag is atomic and is read without the mutex.
std::mutex state_mutex;
std::optional<std::filesystem::path> registered_dir;
std::atomic<bool> read_only_flag{false};

// 1 MiB, the size limit passed to read_file when config.json is read.
constexpr std::size_t kStateFileCap = 1048576;

// One write may take only part of the bytes: of 10 bytes with 4 written, the loop goes on with the
// last 6. A call interrupted by a signal is repeated, and empty input succeeds without a write.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Parses JSON text and refuses an object that repeats a key (at any depth).
std::expected<Json, std::string> parse_refusing_duplicates(std::string_view text) {
  // One set of keys for each object still open, the innermost last. In {"a":{"a":1},"a":2} the
  // inner "a" goes into its own set and is fine, while the second outer "a" is already in the
  // outer set and is reported.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> repeated;
  Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        // insert() answers false in `second` for a key already present. Only the first repeat is
        // kept for the message.
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && !repeated)
          repeated = parsed.get<std::string>();
        break;
      default:
        break;
    }
    // True keeps the element. The repeat is judged after the parse, so the callback never drops
    // part of the value.
    return true;
  };
  // Without exceptions a syntax error yields a discarded value. It is tested first, so broken text
  // reports "invalid JSON" even if a key was repeated before the break.
  Json value = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  if (repeated) return std::unexpected("duplicate field `" + *repeated + "`");
  return value;
}

// The steps shared by the record parsers. The reader is called only with an object, so text such
// as [1] is refused before it; `name` serves only the error message.
template <typename Record, typename Reader>
std::expected<Record, std::string> parse_object(std::string_view text, std::string_view name, Reader reader) {
  auto value = parse_refusing_duplicates(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(json_read::invalid_type(*value, "struct " + std::string(name)));
  return reader(*value);
}

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

// ---- process-wide state ----

std::filesystem::path register_gateway_manager(const std::filesystem::path& folder) {
  std::lock_guard lock(state_mutex);
  // The first folder wins: registering A and then B answers A both times. The answer is a copy
  // made under the mutex.
  if (!registered_dir) registered_dir = folder;
  return *registered_dir;
}

std::optional<std::filesystem::path> gateway_runtime_dir() {
  std::lock_guard lock(state_mutex);
  return registered_dir;
}

bool managed_gateway_read_only() { return read_only_flag.load(); }

bool set_managed_gateway_read_only(bool value) { return read_only_flag.exchange(value); }

// ---- files ----

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  // Without this test a move onto itself would close the descriptor and lose the lock. Otherwise
  // the lock held so far is released before the new one is taken over.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() { close(); }

void LockFile::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless, such as the destructor after an explicit close(). Closing the
  // old number again could hit an unrelated file that has since received it.
  fd_ = -1;
}

std::expected<LockFile, std::string> open_lock_file(const std::filesystem::path& path) {
  // Close-on-exec: IB Gateway, the watchdog and the browser must never inherit the lock.
  const auto fd = platform::lock_file_exclusively(path);
  if (!fd) {
    // These two codes mean that another handle holds the lock; any other code is a failure to open
    // or lock.
    if (fd.error() == EWOULDBLOCK || fd.error() == EAGAIN)
      return std::unexpected(std::string("gateway_manager_already_running"));
    return std::unexpected(std::string("cannot_open_gateway_lock"));
  }
  return LockFile(*fd);
}

// For process 42, "config.json" becomes "config.42.tmp" and "desktop-stopped" becomes
// "desktop-stopped.42.tmp". The sibling stays in the same folder, since rename cannot cross
// filesystems.
std::filesystem::path state_temp_path(const std::filesystem::path& path, long process_id) {
  std::filesystem::path temp = path;
  temp.replace_extension("." + std::to_string(process_id) + ".tmp");
  return temp;
}

std::expected<void, std::string> write_state_file(const std::filesystem::path& path, std::string_view bytes) {
  const auto temp = state_temp_path(path, static_cast<long>(::getpid()));
  // O_TRUNC empties a leftover of the same name, O_NOFOLLOW refuses a symbolic link in its place,
  // and a new file is readable and writable by its owner only.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::string("cannot_write_gateway_state"));
  // The data is flushed before the rename; otherwise a crash could leave the new name pointing at
  // incomplete content.
  const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
  // Closed even after a failed write, so the descriptor does not leak. A close error counts as a
  // failed write.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) return std::unexpected(std::string("cannot_write_gateway_state"));
  if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(std::string("cannot_publish_gateway_state"));
  // The rename is durable once the folder is flushed; the new content is in place either way.
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// The comparison is exact, so "paper" and also "Live" give 4002.
std::uint16_t gateway_api_port(std::string_view mode) { return mode == "live" ? 4001 : 4002; }

GatewayConfig default_gateway_config(bool enabled) {
  GatewayConfig config;
  config.gatewayPath = "";
  config.mode = "paper";
  config.enabled = enabled;
  return config;
}

GatewayConfig read_gateway_config(const std::filesystem::path& runtime_dir) {
  const auto path = runtime_dir / "config.json";
  std::error_code error;
  // Does not follow links, so a dangling link counts as existing and ends in the enabled default.
  // Only a definite "not found" means unconfigured; another error falls through to the read.
  const auto status = std::filesystem::symlink_status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return default_gateway_config(false);
  // A configuration that exists but cannot be used still counts as configured.
  auto text = platform::read_file(path, kStateFileCap);
  if (!text) return default_gateway_config(true);
  auto config = parse_gateway_config(*text);
  // The parser's reason is dropped. Because `enabled` is true, init_managed_gateway still sets the
  // read-only flag for a damaged file.
  if (!config) return default_gateway_config(true);
  return *config;
}

std::expected<void, std::string> write_gateway_config(const std::filesystem::path& runtime_dir,
                                                      const GatewayConfig& config) {
  std::string text;
  // An exception from the serializer becomes an error word, and the existing config.json is left
  // untouched.
  try {
    text = records::serialize_gateway_config(config);
  } catch (...) {
    return std::unexpected(std::string("invalid_config"));
  }
  return write_state_file(runtime_dir / "config.json", text);
}

GatewayStatus new_gateway_status(std::string phase, const GatewayConfig& config) {
  GatewayStatus status;
  status.phase = std::move(phase);
  status.mode = config.mode;
  status.port = gateway_api_port(config.mode);
  // Both flags start false, so a new status claims neither a verified read-only session nor a
  // ready API until someone sets them.
  status.readonlyVerified = false;
  status.apiSessionReady = false;
  status.checkedAt = now_seconds();
  status.accountSuffix.reset();
  return status;
}

std::expected<std::string, std::string> validate_gateway_config(const GatewayConfig& config) {
  // The mode is checked before the path. It also selects the port and becomes part of the
  // credentials file name, so other text is refused here.
  if (config.mode != "live" && config.mode != "paper") return std::unexpected(std::string("invalid_mode"));
  return validate_gateway_path(config.gatewayPath);
}

// ---- credentials ----

std::string credentials_file_name(std::string_view mode) { return "ibkr-" + std::string(mode) + ".json"; }

std::filesystem::path credentials_folder(const std::filesystem::path& runtime_dir) { return runtime_dir / "credentials"; }

std::expected<GatewayCredentials, std::string> load_gateway_credentials(app::PrivateFileStore& store,
                                                                        const std::filesystem::path& runtime_dir,
                                                                        std::string_view mode) {
  // The store unprotects what it reads (and stores a plain file of an earlier build protected at
  // once); a blob that does not open, and an empty file, are a saved record that cannot be used.
  auto text = store.read_private_file(credentials_folder(runtime_dir), credentials_file_name(mode),
                                      "invalid_saved_credentials", app::EmptyPrivateFile::unreadable);
  // Two levels of absence: an error means that the read failed, an empty optional that nothing is
  // saved for this mode.
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(std::string("credentials_required"));
  auto credentials = parse_gateway_credentials(**text);
  // The parser's detailed reason is replaced by the single word that callers expect.
  if (!credentials) return std::unexpected(std::string("invalid_saved_credentials"));
  return *credentials;
}

std::expected<void, std::string> save_gateway_credentials(app::PrivateFileStore& store,
                                                          const std::filesystem::path& runtime_dir,
                                                          std::string_view mode, const GatewayCredentials& credentials) {
  // Trimming serves only the test: a username of blanks is refused, but an accepted one is stored
  // with its spaces. Limits count bytes, so 256 pass and 257 fail for the username. The password
  // is not trimmed, and an empty totp is allowed.
  if (app::trim_unicode_whitespace(credentials.username).empty() || credentials.username.size() > 256 ||
      credentials.password.empty() || credentials.password.size() > 4096 || credentials.totp.size() > 256) {
    return std::unexpected(std::string("invalid_credentials"));
  }
  std::string text;
  try {
    text = serialize_gateway_credentials(credentials);
  } catch (...) {
    return std::unexpected(std::string("invalid_credentials"));
  }
  // One protection layer: the private store protects every file it writes.
  return store.write_private_file(credentials_folder(runtime_dir), credentials_file_name(mode), text);
}

// ---- JSON ----

std::expected<GatewayConfig, std::string> parse_gateway_config(std::string_view text) {
  return parse_object<GatewayConfig>(text, "Config", records::read_gateway_config);
}

std::expected<GatewayStatus, std::string> parse_gateway_status(std::string_view text) {
  return parse_object<GatewayStatus>(text, "Status", records::read_gateway_status_object);
}

std::expected<GatewayCredentials, std::string> parse_gateway_credentials(std::string_view text) {
  return parse_object<GatewayCredentials>(text, "Credentials", records::read_gateway_credentials);
}

std::expected<ManagedGatewayReport, std::string> parse_managed_gateway_report(std::string_view text) {
  return parse_object<ManagedGatewayReport>(text, "ManagedGatewayReport",
                                            [](const Json& value) -> std::expected<ManagedGatewayReport, std::string> {
    using R = ManagedGatewayReport;
    // The nested readers do not pass through parse_object, so this wrapper repeats its object
    // check for "config" and "status". Repeated keys inside them were already refused, since that
    // check covers every depth.
    auto object_of = [](auto reader, std::string_view name) {
      // Reader and name are captured by value because the wrapper outlives this call in the static
      // table below.
      return [reader, name](const Json& inner) -> std::expected<typename decltype(reader(inner))::value_type, std::string> {
        if (!inner.is_object()) return std::unexpected(json_read::invalid_type(inner, "struct " + std::string(name)));
        return reader(inner);
      };
    };
    // Built on the first call and reused afterwards. The three fields are required, so a report
    // lacking one is refused.
    static const std::vector<records::Field<R>> fields = {
        records::field("config", records::Presence::Required, &R::config, object_of(records::read_gateway_config, "Config")),
        records::field("status", records::Presence::Required, &R::status,
                       object_of(records::read_gateway_status_object, "Status")),
        records::field("detectedPaths", records::Presence::Required, &R::detectedPaths, json_read::read_string_list),
    };
    return records::read_record(value, "ManagedGatewayReport", fields);
  });
}

// The result holds the password in plain text; save_gateway_credentials hands it straight to the
// private store, which protects it on writing.
std::string serialize_gateway_credentials(const GatewayCredentials& credentials) {
  records::JsonWriter out;
  out.begin_object();
  out.key("username").string(credentials.username);
  out.key("password").string(credentials.password);
  out.key("totp").string(credentials.totp);
  out.end_object();
  return out.take();
}

}  // namespace kestrova::managed_gateway
