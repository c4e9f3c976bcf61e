#pragma once
// Putting a downloaded file into the user's download folder without ever writing through anything that
// appears there meanwhile. The web engine writes the download into a folder private to the program
// (its landing folder); once it is complete, the file is moved into the download folder, which was
// opened once, by a rename that never replaces anything: a name taken meanwhile (by a file, a folder
// or a symbolic link) only moves the file on to the next "(n)" name. Where the two folders lie on
// different file systems, the file is copied into a file that the copy itself creates (exclusively,
// never through a link), flushed to disk, and removed again on any failure.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/private_folder.h"

namespace kestrova::platform {

// Why a file could not be saved, as the user is told (each names the folder concerned).
enum class SaveProblem {
  FolderUnknown,       // no download folder can be named (no home folder)
  FolderCannotBeMade,  // the folder does not exist and cannot be created
  NotAFolder,          // a file, or a symbolic link that someone else could have changed
  NoPermission,        // the folder may not be written in
  ReadOnly,            // the folder lies on a read-only file system
  NoSpace,             // the disk (or the user's quota) is full, or the file would be too large for it
  NoFreeName,          // every numbered name is taken
  Failed,              // anything else; the detail says what
};

// The problem's code in the outcome the page hears: "folder_unknown", "folder_cannot_be_made",
// "not_a_folder", "no_permission", "read_only", "no_space", "no_free_name", "failed".
std::string_view save_problem_code(SaveProblem problem);

// The problem a system error number stands for (EACCES and EPERM: no permission, EROFS: read-only,
// ENOSPC, EDQUOT and EFBIG: no space; anything else: failed).
SaveProblem save_problem_of(int error_number);

struct SaveFailure {
  SaveProblem problem;
  std::filesystem::path folder;  // the folder it concerns
  std::string detail;            // the step and the system's reason, in English (for the log and "failed")
};

// The calls of a move that the disk can make fail; tests put their own in place to make them fail.
struct DownloadFileCalls {
  int (*rename_no_replace)(int from_folder, const char* from, int to_folder, const char* to);
  ssize_t (*write)(int fd, const void* bytes, std::size_t count);
  int (*fsync)(int fd);
};
// The system's own calls (renameat2 with RENAME_NOREPLACE, write, fsync).
const DownloadFileCalls& system_download_calls();

// Opens the download folder once; everything saved afterwards is reached relative to it, so a folder
// renamed or swapped meanwhile is not followed. A missing folder is made (with missing parents). The
// folder itself may not be a symbolic link unless the link is the user's own set-up: the link and
// the folder holding it belong to the user (or to the system) and nobody else may write in that
// folder. Not a folder, or a link that others could have changed: NotAFolder.
std::expected<FolderHandle, SaveFailure> open_download_folder(const std::filesystem::path& folder);

// Moves the landed file `landed_name` of the open landing folder into the open download folder under
// `name`, or under the first of "stem (1).ext", "stem (2).ext", … that nothing occupies at that moment.
// The landed file must be a regular file of exactly `expected_bytes` bytes (a shorter one was cut
// short by a full disk); it is flushed to disk before it is moved, and is gone afterwards whatever
// happened. The saved file's path in `folder`.
std::expected<std::filesystem::path, SaveFailure> move_into_download_folder(
    int landing_fd, const std::filesystem::path& landing, const std::string& landed_name, std::uint64_t expected_bytes,
    int folder_fd, const std::filesystem::path& folder, const std::string& name,
    const DownloadFileCalls& calls = system_download_calls());

// Why the engine failed to write a file of `expected_bytes` bytes in the landing folder, as far as the
// folder tells: it cannot be written in, or such a file does not fit; otherwise Failed with the
// engine's own words.
SaveFailure landing_failure(int landing_fd, const std::filesystem::path& landing, std::uint64_t expected_bytes,
                            std::string engine_error);

// Removes every file left in the landing folder (downloads of an earlier run that ended midway).
void clear_landing_folder(int landing_fd);

}  // namespace kestrova::platform
