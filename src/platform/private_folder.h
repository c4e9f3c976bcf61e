#pragma once
// Folders private to the current user. The whole path is checked, component by component and
// without following links: from the first folder of this user on (the home folder, say), every
// folder must be a real folder of this user, never a symbolic link; above it only the system's
// own (root's) folders and links may stand. The private folder itself is 0700.
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::platform {

enum class PrivateFolderError {
  CannotCreate,   // the folder or a missing parent could not be made
  CannotProtect,  // a link, a file, or another user's folder in the path, or its mode cannot be set
  Missing,        // (only when not creating) the folder or one of its parents does not exist
};

// An open private folder; files inside are reached relative to it, so nothing of the path is
// looked up again.
class FolderHandle {
 public:
  explicit FolderHandle(int fd) : fd_(fd) {}
  FolderHandle(FolderHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Opens the folder after checking its whole path. With `create`, missing folders are made (each
// 0700) and the folder is made 0700; without it, nothing is created or changed.
std::expected<FolderHandle, PrivateFolderError> open_private_folder(const std::filesystem::path& folder, bool create);

// The names of the entries of the open folder (without "." and ".."); none when it cannot be read.
std::vector<std::string> folder_entries(int folder_fd);

// Creates the folder (and missing parents, each 0700) and makes it 0700, after the same checks.
// Starts no process.
std::expected<void, PrivateFolderError> ensure_private_folder(const std::filesystem::path& folder);

}  // namespace kestrova::platform
