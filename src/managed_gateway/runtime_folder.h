#pragma once
// The managed gateway's runtime folder and its records: the process-wide manager state (registered
// folder, read-only flag), atomic state files and lock files, the configuration, the published
// status and the saved credentials, with strict readers of their JSON texts.
//
// Every operation answers its result or one snake_case error word.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/records/gateway_records.h"
#include "app/stores/private_store.h"

namespace kestrova::managed_gateway {

using records::GatewayConfig;
using records::GatewayCredentials;
using records::GatewayStatus;
using records::ManagedGatewayReport;

// ---- process-wide state ----

// Stores the folder when none is registered yet; answers the registered folder (the given one is
// handed back unused when another was registered before).
std::filesystem::path register_gateway_manager(const std::filesystem::path& folder);
// The registered runtime folder; none until start-up registered one.
std::optional<std::filesystem::path> gateway_runtime_dir();
// Set while a managed gateway is configured: IBKR order submission stays off.
bool managed_gateway_read_only();
// Sets the flag and answers its previous value.
bool set_managed_gateway_read_only(bool value);

// ---- files ----

// An exclusive lock on a file, held until the handle is closed or the process ends.
class LockFile {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();
  void close();

 private:
  int fd_ = -1;
};

// "cannot_open_gateway_lock" (the file cannot be opened or locked for another reason than a holder),
// "gateway_manager_already_running" (another handle, in this or another process, holds the lock).
std::expected<LockFile, std::string> open_lock_file(const std::filesystem::path& path);

// The temporary sibling of a state file: the extension replaced by "<pid>.tmp".
std::filesystem::path state_temp_path(const std::filesystem::path& path, long process_id);
// Writes through the temporary sibling (flushed), renames it over the target, then flushes the
// folder: a reader never finds the target missing or half written. "cannot_write_gateway_state",
// "cannot_publish_gateway_state".
std::expected<void, std::string> write_state_file(const std::filesystem::path& path, std::string_view bytes);

// 4001 for the mode "live", 4002 for any other text.
std::uint16_t gateway_api_port(std::string_view mode);

// The configuration in "config.json"; the default configuration (enabled false) when the file does
// not exist, and (enabled true) when it cannot be read or is not a valid record. Never fails.
GatewayConfig read_gateway_config(const std::filesystem::path& runtime_dir);
GatewayConfig default_gateway_config(bool enabled);
// "invalid_config" or an error of write_state_file.
std::expected<void, std::string> write_gateway_config(const std::filesystem::path& runtime_dir,
                                                      const GatewayConfig& config);
// A fresh status of a phase for a configuration: its mode and port, both flags false, checkedAt
// now (0 before 1970), no account suffix.
GatewayStatus new_gateway_status(std::string phase, const GatewayConfig& config);
// The canonical executable path, "invalid_mode", or an error of the path check.
std::expected<std::string, std::string> validate_gateway_config(const GatewayConfig& config);

// ---- credentials (protected at rest by the private store) ----

// "ibkr-<mode>.json" in the "credentials" folder of the runtime folder.
std::string credentials_file_name(std::string_view mode);
std::filesystem::path credentials_folder(const std::filesystem::path& runtime_dir);
// "credentials_required", "invalid_saved_credentials", or an error of the private store's read.
std::expected<GatewayCredentials, std::string> load_gateway_credentials(app::PrivateFileStore& store,
                                                                        const std::filesystem::path& runtime_dir,
                                                                        std::string_view mode);
// "invalid_credentials", or an error of the private store's write.
std::expected<void, std::string> save_gateway_credentials(app::PrivateFileStore& store,
                                                          const std::filesystem::path& runtime_dir,
                                                          std::string_view mode, const GatewayCredentials& credentials);

// ---- the records' JSON ----

// Strict readers: an object, keys in any order, unknown keys ignored; a repeated key, a missing
// required key or a value of another type (a fraction or a negative number for an unsigned
// integer, null for a text or boolean) refuses the whole record with a reason.
std::expected<GatewayConfig, std::string> parse_gateway_config(std::string_view text);
std::expected<GatewayStatus, std::string> parse_gateway_status(std::string_view text);
std::expected<GatewayCredentials, std::string> parse_gateway_credentials(std::string_view text);
std::expected<ManagedGatewayReport, std::string> parse_managed_gateway_report(std::string_view text);
// {"username":…,"password":…,"totp":…}, compact.
std::string serialize_gateway_credentials(const GatewayCredentials& credentials);

}  // namespace kestrova::managed_gateway
