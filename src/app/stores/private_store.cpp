/*
 * Stores small texts as protected files in a folder private to the user, and reads and removes
 * them again. Reading, writing and removing check the name first, then open the folder and work
 * relative to that descriptor, so the folder that was checked is the folder that is used. A write
 * protects the text before it touches the folder; a read undoes this, and passes a plain file back
 * through the write. Failures come back as short codes, with the details going mostly to the log.
 */
#include "app/stores/private_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include "base/utf8.h"
#include "platform/atomic_file.h"
#include "platform/private_folder.h"

namespace kestrova::app {
namespace {

// Reads at most the cap plus one byte of `name` in the open folder: a regular file of this user,
// never through a link, never blocking on a pipe.
std::expected<std::optional<std::string>, std::string> read_capped(int folder_fd, const std::string& name) {
  // `O_NOFOLLOW` covers only the last part of a path; what lies above it is settled by
  // `folder_fd`, already open. A link fails here and so counts as unreadable, not as absent.
  const int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Only a missing file gives the empty optional. Were other errors to do the same, a caller
    // would take a record it cannot open for one never saved.
    if (errno == ENOENT) return std::optional<std::string>();
    spdlog::warn("The private file {} cannot be opened: {}", name, std::strerror(errno));
    return std::unexpected(std::string("cannot_read_credentials"));
  }
  struct stat info {};
  // The open descriptor is examined, not the name, so a file swapped in after the open cannot
  // change the answer.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    ::close(fd);
    spdlog::warn("The private file {} is not a regular file of this user", name);
    return std::unexpected(std::string("cannot_read_credentials"));
  }
  std::string bytes;
  char buffer[16384];
  bool failed = false;
  while (bytes.size() <= kPrivateFileCap) {
    // With a cap of 1048576, 64 full reads of 16384 bytes reach the cap exactly; the loop then
    // runs once more with `want` at 1, and a byte arriving there proves the file too large.
    const std::size_t want = std::min(sizeof buffer, kPrivateFileCap + 1 - bytes.size());
    const ssize_t count = ::read(fd, buffer, want);
    if (count < 0) {
      // A signal came before any byte was read; nothing is lost by asking again.
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (count == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  if (failed) {
    spdlog::warn("The private file {} cannot be read", name);
    return std::unexpected(std::string("cannot_read_credentials"));
  }
  return std::optional<std::string>(std::move(bytes));
}

// Every error but `CannotCreate`, a missing folder included, is told as a failure to protect.
std::string folder_code(platform::PrivateFolderError error) {
  return error == platform::PrivateFolderError::CannotCreate ? "cannot_create_private_directory"
                                                              : "cannot_protect_private_directory";
}

}  // namespace

std::expected<std::filesystem::path, std::string> validate_private_file_name(const std::filesystem::path& folder,
                                                                             std::string_view name) {
  auto refuse = [] { return std::unexpected(std::string("invalid_credential_filename")); };
  // Refusing a leading dot rules out "." and "..", and the loop below rules out "/", so the joined
  // path stays directly inside `folder`.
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
  spdlog::warn("The private folder {} cannot be used: {}", folder.string(), folder_code(made.error()));
  return std::unexpected(folder_code(made.error()));
}

// `unreadable_content` answers only for bytes that were read but cannot be used. Failures to reach
// the bytes, and a file over the cap, keep their own codes whatever the caller passed.
std::expected<std::optional<std::string>, std::string> PrivateFileStore::read_private_file(
    const std::filesystem::path& folder, std::string_view name, std::string_view unreadable_content,
    EmptyPrivateFile empty) {
  auto path = validate_private_file_name(folder, name);
  if (!path) return std::unexpected(path.error());
  // The whole path is checked on reading too: a folder swapped for a link is never followed.
  auto opened = platform::open_private_folder(folder, false);
  if (!opened) {
    // No folder yet means nothing was saved in it, so this is an absent record and no error.
    if (opened.error() == platform::PrivateFolderError::Missing) return std::optional<std::string>();
    spdlog::warn("The private folder {} is not private to this user; {} is not read", folder.string(), name);
    return std::unexpected(std::string("cannot_read_credentials"));
  }
  auto bytes = read_capped(opened->fd(), std::string(name));
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<std::string>();
  std::string& stored = **bytes;
  // `read_capped` stops one byte past the cap, so a size of 1048577 here stands for any larger
  // file.
  if (stored.size() > kPrivateFileCap) {
    spdlog::warn("The private file {} is larger than {} bytes", name, kPrivateFileCap);
    return std::unexpected(std::string("credential_too_large"));
  }
  // What a save that was cut short can leave: read as no file at all, unless the caller counts it as
  // a record that cannot be used.
  if (stored.empty()) {
    if (empty == EmptyPrivateFile::unreadable) {
      spdlog::warn("The private file {} is empty", name);
      return std::unexpected(std::string(unreadable_content));
    }
    spdlog::warn("The private file {} is empty; it is read as absent", name);
    return std::optional<std::string>();
  }
  if (platform::DataProtection::looks_protected(stored)) {
    auto plain = protection_.unprotect(stored);
    if (!plain) {
      spdlog::warn("A private file could not be unprotected: {}", plain.error());
      return std::unexpected(std::string(unreadable_content));
    }
    if (!base::is_valid_utf8(*plain)) {
      // The unprotected text is wiped before its memory is freed; a plain `memset` just before
      // that could be optimised away.
      OPENSSL_cleanse(plain->data(), plain->size());
      spdlog::warn("The private file {} does not hold UTF-8 text", name);
      return std::unexpected(std::string(unreadable_content));
    }
    return std::optional<std::string>(std::move(*plain));
  }
  // A plain file of an earlier build: its text is good, and it is stored protected right away.
  if (!base::is_valid_utf8(stored)) {
    spdlog::warn("The private file {} is neither protected nor UTF-8 text", name);
    return std::unexpected(std::string(unreadable_content));
  }
  // A failed rewrite is only logged, since the text is already in hand. The plain file then stays,
  // and the next read tries again.
  if (auto rewritten = write_private_file(folder, name, stored); !rewritten)
    spdlog::warn("A plain private file could not be stored protected: {}", rewritten.error());
  return std::optional<std::string>(std::move(stored));
}

std::expected<void, std::string> PrivateFileStore::write_private_file(const std::filesystem::path& folder,
                                                                      std::string_view name, std::string_view text) {
  auto path = validate_private_file_name(folder, name);
  if (!path) return std::unexpected(path.error());
  // Protecting and the size check come before the folder is opened, so a failure in either leaves
  // the stored file as it was.
  auto blob = protection_.protect(text);
  if (!blob) {
    spdlog::warn("A private file could not be protected: {}", blob.error());
    return std::unexpected(std::string("cannot_write_credentials"));
  }
  // The cap applies to the protected bytes, the same measure a read applies, so a text just under
  // the cap may be refused if protection makes it longer.
  if (blob->size() > kPrivateFileCap) return std::unexpected(std::string("credential_too_large"));
  auto opened = platform::open_private_folder(folder, true);
  if (!opened) {
    spdlog::warn("The private folder {} cannot be used: {}", folder.string(), folder_code(opened.error()));
    return std::unexpected(folder_code(opened.error()));
  }
  // The new file is flushed beside the old one and renamed over it: the old file stays until then.
  auto written = platform::write_file_atomically_at(opened->fd(), std::string(name), *blob, 0600);
  if (!written) {
    spdlog::warn("A private file could not be written: {}", written.error());
    // The start of the error text alone tells a failed replacement from a failed write; rewording
    // "replace file" in the platform code would change the code callers get.
    return std::unexpected(std::string(written.error().starts_with("replace file") ? "cannot_publish_credentials"
                                                                                   : "cannot_write_credentials"));
  }
  return {};
}

std::expected<void, std::string> PrivateFileStore::remove_private_file(const std::filesystem::path& folder,
                                                                       std::string_view name) {
  auto path = validate_private_file_name(folder, name);
  if (!path) return std::unexpected(path.error());
  auto opened = platform::open_private_folder(folder, false);
  if (!opened) {
    if (opened.error() == platform::PrivateFolderError::Missing) return {};
    spdlog::warn("The private folder {} is not private to this user; {} is not removed", folder.string(), name);
    return std::unexpected(std::string("cannot_remove_credentials"));
  }
  // A file already gone counts as removed, so a removal can be repeated. `unlinkat` takes away a
  // link itself, not its target, and with flag 0 it refuses a folder.
  if (::unlinkat(opened->fd(), std::string(name).c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(std::string("cannot_remove_credentials"));
  return {};
}

PrivateFileStore& private_file_store() {
  // Built on the first call, once even when threads race for it. It keeps a reference to the data
  // protection, which has to live as long.
  static PrivateFileStore store(platform::user_data_protection());
  return store;
}

}  // namespace kestrova::app
