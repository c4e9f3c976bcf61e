#pragma once
// Folders private to the current user: mode 0700, owned by the user, never a symbolic link.
#include <expected>
#include <filesystem>

namespace kestrova::platform {

enum class PrivateFolderError {
  CannotCreate,   // the folder or a missing parent could not be made
  CannotProtect,  // it is a symbolic link or not a folder, belongs to someone else, or its mode cannot be set
};

// Creates the folder (and missing parents, each 0700) and makes it 0700; checks with lstat that it
// is a real folder owned by this user. Starts no process.
std::expected<void, PrivateFolderError> ensure_private_folder(const std::filesystem::path& folder);

}  // namespace kestrova::platform
