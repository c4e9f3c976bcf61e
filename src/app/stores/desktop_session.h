#pragma once
// The web service session that the page keeps across restarts, stored as the page's text in the
// private file store (`local-credentials/desktop-session.json` under the app-data folder).
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/stores/private_store.h"

namespace kestrova::app {

using FolderResolver = std::function<std::expected<std::filesystem::path, std::string>()>;

class DesktopSessionStore {
 public:
  DesktopSessionStore(PrivateFileStore& store, FolderResolver app_data_dir)
      : store_(store), app_data_dir_(std::move(app_data_dir)) {}

  std::expected<void, std::string> save(const std::string& session);
  std::expected<std::optional<std::string>, std::string> load();
  std::expected<void, std::string> clear();
  // app-data folder / "local-credentials", or "Cannot resolve local session directory".
  std::expected<std::filesystem::path, std::string> resolve_local_session_directory();

 private:
  PrivateFileStore& store_;
  FolderResolver app_data_dir_;
};

// True when the text is one JSON object with a non-empty string `accessToken` and a `user` object
// whose `id` is a non-empty string.
bool is_valid_desktop_session(const std::string& session);

}  // namespace kestrova::app
