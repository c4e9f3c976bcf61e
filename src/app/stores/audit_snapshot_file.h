#pragma once
// `execution-state-audit.json` in the app-data folder: replaced whole after every workspace change.
#include <expected>
#include <string>

#include "app/records/audit_snapshot.h"
#include "app/stores/desktop_session.h"

namespace kestrova::app {

std::expected<void, std::string> write_execution_audit_snapshot(const FolderResolver& app_data_dir,
                                                                 const records::ExecutionAuditSnapshot& snapshot);

}  // namespace kestrova::app
