#pragma once
// The private file store: plain file names in a folder private to the user, every file protected
// at rest, at most 1 MiB, replaced atomically. Errors are snake_case codes that callers pass on.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data_protection.h"

namespace kestrova::app {

inline constexpr std::size_t kPrivateFileCap = 1048576;

// Folder joined with the name, or "invalid_credential_filename": 1 to 64 characters of 0-9, A-Z,
// a-z, "-", "." and "_", not beginning with ".".
std::expected<std::filesystem::path, std::string> validate_private_file_name(const std::filesystem::path& folder,
                                                                             std::string_view name);

// How a read treats a file of zero bytes.
enum class EmptyPrivateFile {
  absent,      // as no file at all (a record that is simply not kept yet)
  unreadable,  // as content that cannot be used: the read answers its `unreadable_content`
};

class PrivateFileStore {
 public:
  explicit PrivateFileStore(platform::DataProtection& protection) : protection_(protection) {}

  // Creates the folder 0700 (owned by the user, not a link): "cannot_create_private_directory" or
  // "cannot_protect_private_directory".
  std::expected<void, std::string> ensure_private_directory(const std::filesystem::path& folder);
  // The stored text; none when the file does not exist. A plain file of an earlier build is
  // returned and at once stored again protected. A protected file that does not open with this
  // user's key (tampered, or of another user), or whose text is not UTF-8, answers
  // `unreadable_content` (by default "cannot_read_credentials", like every other read failure); an
  // empty file reads as absent unless `empty` says it is unreadable.
  std::expected<std::optional<std::string>, std::string> read_private_file(
      const std::filesystem::path& folder, std::string_view name,
      std::string_view unreadable_content = "cannot_read_credentials",
      EmptyPrivateFile empty = EmptyPrivateFile::absent);
  std::expected<void, std::string> write_private_file(const std::filesystem::path& folder, std::string_view name,
                                                      std::string_view text);
  std::expected<void, std::string> remove_private_file(const std::filesystem::path& folder, std::string_view name);

 private:
  platform::DataProtection& protection_;
};

// The store of the process, protected with the user's data protection.
PrivateFileStore& private_file_store();

}  // namespace kestrova::app
