#pragma once
// The downloads of the window: a file the page saves from an address of its own (a blob: address of the
// app's origin) lands in the program's private landing folder and, once complete, is moved into the
// user's download folder under the page's file name made one plain name, never over anything that is
// there (see download_files.h); every other download is cancelled. The page hears where each went, or
// why it was not saved and in which folder.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/download_files.h"
#include "platform/private_folder.h"

namespace kestrova::platform {

class ShellDownloads {
 public:
  // `report` is called on the UI thread once per saved or failed download with
  // {"saved": bool, "path": text or null, "error": text or null, "reason": the problem's code or null,
  //  "folder": the folder concerned or null} (see save_problem_code).
  ShellDownloads(WebKitWebContext* context, WebKitWebView* view, std::function<void(const nlohmann::json&)> report);
  // Downloads still running are cancelled, their landed files removed, and no longer reported.
  ~ShellDownloads();
  ShellDownloads(const ShellDownloads&) = delete;
  ShellDownloads& operator=(const ShellDownloads&) = delete;

 private:
  struct Pending {
    std::string name;  // the page's file name, made plain
    std::filesystem::path folder;
    FolderHandle folder_handle{-1};  // the download folder, opened once
    std::filesystem::path landing;
    FolderHandle landing_handle{-1};
    std::string landed_name;  // empty until the engine was given a destination
    std::optional<SaveFailure> failure;  // the first reason it failed
  };
  static void on_started(WebKitWebContext*, WebKitDownload* download, gpointer data);
  static gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data);
  static void on_failed(WebKitDownload* download, GError* error, gpointer data);
  static void on_finished(WebKitDownload* download, gpointer data);
  std::optional<SaveFailure> prepare(Pending& pending, const char* suggested);

  WebKitWebContext* context_;
  WebKitWebView* view_;
  std::function<void(const nlohmann::json&)> report_;
  std::map<WebKitDownload*, Pending> pending_;  // each holds a reference to its download
  std::uint64_t landed_count_ = 0;
};

}  // namespace kestrova::platform
