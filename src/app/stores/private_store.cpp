#include "app/stores/private_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include "base/utf8.h"
#include "platform/atomic_file.h"
#include "platform/private_folder.h"

namespace kestrova::app {
namespace {

// Reads at most the cap plus one byte; a symbolic link is never followed.
std::expected<std::optional<std::string>, std::string> read_capped(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return std::unexpected(std::string("cannot_read_credentials"));
  }
  std::string bytes;
  char buffer[16384];
  bool failed = false;
  while (bytes.size() <= kPrivateFileCap) {
    const std::size_t want = std::min(sizeof buffer, kPrivateFileCap + 1 - bytes.size());
    const ssize_t count = ::read(fd, buffer, want);
    if (count < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (count == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  if (failed) return std::unexpected(std::string("cannot_read_credentials"));
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

std::expected<std::filesystem::path, std::string> validate_private_file_name(const std::filesystem::path& folder,
                                                                             std::string_view name) {
  auto refuse = [] { return std::unexpected(std::string("invalid_credential_filename")); };
  if (name.empty() || name.size() > 64 || name.front() == '.') return refuse();
  for (char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_';
    if (!ok) return refuse();
  }
  return folder / std::string(name);
}

std::expected<void, std::string> PrivateFileStore::ensure_private_directory(const std::filesystem::path& folder) {
  auto made = platform::ensure_private_folder(folder);
  if (made) return {};
  return std::unexpected(std::string(made.error() == platform::PrivateFolderError::CannotCreate
                                         ? "cannot_create_private_directory"
                                         : "cannot_protect_private_directory"));
}

std::expected<std::optional<std::string>, std::string> PrivateFileStore::read_private_file(
    const std::filesystem::path& folder, std::string_view name) {
  auto path = validate_private_file_name(folder, name);
  if (!path) return std::unexpected(path.error());
  auto bytes = read_capped(*path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<std::string>();
  std::string& stored = **bytes;
  if (stored.size() > kPrivateFileCap) return std::unexpected(std::string("credential_too_large"));
  if (platform::DataProtection::looks_protected(stored)) {
    auto plain = protection_.unprotect(stored);
    if (!plain) {
      spdlog::warn("A private file could not be unprotected: {}", plain.error());
      return std::unexpected(std::string("cannot_read_credentials"));
    }
    if (!base::is_valid_utf8(*plain)) {
      OPENSSL_cleanse(plain->data(), plain->size());
      return std::unexpected(std::string("cannot_read_credentials"));
    }
    return std::optional<std::string>(std::move(*plain));
  }
  // A plain file of an earlier build: its text is good, and it is stored protected right away.
  if (!base::is_valid_utf8(stored)) return std::unexpected(std::string("cannot_read_credentials"));
  if (auto rewritten = write_private_file(folder, name, stored); !rewritten)
    spdlog::warn("A plain private file could not be stored protected: {}", rewritten.error());
  return std::optional<std::string>(std::move(stored));
}

std::expected<void, std::string> PrivateFileStore::write_private_file(const std::filesystem::path& folder,
                                                                      std::string_view name, std::string_view text) {
  auto path = validate_private_file_name(folder, name);
  if (!path) return std::unexpected(path.error());
  auto blob = protection_.protect(text);
  if (!blob) {
    spdlog::warn("A private file could not be protected: {}", blob.error());
    return std::unexpected(std::string("cannot_write_credentials"));
  }
  if (blob->size() > kPrivateFileCap) return std::unexpected(std::string("credential_too_large"));
  if (auto ensured = ensure_private_directory(folder); !ensured) return ensured;
  // The new file is flushed beside the old one and renamed over it: the old file stays until then.
  auto written = platform::write_file_atomically(*path, *blob, 0600);
  if (!written) {
    spdlog::warn("A private file could not be written: {}", written.error());
    return std::unexpected(std::string(written.error().starts_with("replace file") ? "cannot_publish_credentials"
                                                                                   : "cannot_write_credentials"));
  }
  return {};
}

std::expected<void, std::string> PrivateFileStore::remove_private_file(const std::filesystem::path& folder,
                                                                       std::string_view name) {
  auto path = validate_private_file_name(folder, name);
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
    return std::unexpected(std::string("cannot_remove_credentials"));
  return {};
}

PrivateFileStore& private_file_store() {
  static PrivateFileStore store(platform::user_data_protection());
  return store;
}

}  // namespace kestrova::app
