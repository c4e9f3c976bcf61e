/*
 * Checks an audit snapshot, makes sure its folder exists and replaces the JSON file there in one
 * step. Each stage returns early with its own error text, so a rejected snapshot touches neither
 * folder nor file.
 */
#include "app/stores/audit_snapshot_file.h"

#include <system_error>

#include "app/unicode.h"
#include "platform/atomic_file.h"

namespace kestrova::app {

std::expected<void, std::string> write_execution_audit_snapshot(const FolderResolver& app_data_dir,
                                                                 const records::ExecutionAuditSnapshot& snapshot) {
  // A writtenAt of only white space counts as empty; its date format is not checked.
  if (snapshot.schemaVersion != 1 || trim_unicode_whitespace(snapshot.writtenAt).empty())
    return std::unexpected(std::string("Invalid execution audit snapshot"));
  auto folder = app_data_dir();
  if (!folder) return std::unexpected("Unable to resolve execution audit directory: " + folder.error());
  std::error_code error;
  // A folder that already exists is not an error here.
  std::filesystem::create_directories(*folder, error);
  if (error) return std::unexpected("Unable to create execution audit directory: " + error.message());
  const std::string content = records::serialize_execution_audit_snapshot(snapshot);
  // Replaced by renaming a flushed sibling over it: the previous file stays until the new one is
  // complete.
  auto written = platform::write_file_atomically(*folder / "execution-state-audit.json", content, 0600);
  if (!written) {
    // The failed stage is recognised by how the error text begins, so this prefix must match the
    // wording in write_file_atomically; otherwise a failed replace is reported as a failed write.
    const bool publish = written.error().starts_with("replace file");
    return std::unexpected(std::string(publish ? "Unable to publish execution audit snapshot: "
                                               : "Unable to write execution audit snapshot: ") +
                           written.error());
  }
  return {};
}

}  // namespace kestrova::app
