#pragma once
// The downloads of the window: a file the page saves from an address of its own (a blob: address of the
// app's origin, or a data: address) goes to the user's download folder under the page's file name, made
// one plain name and never written over an existing file; every other download is cancelled. The page
// hears where each went.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrova::platform {

class ShellDownloads {
 public:
  // `report` is called on the UI thread once per saved or failed download with
  // {"saved": bool, "path": text or null, "error": text or null}.
  ShellDownloads(WebKitWebContext* context, WebKitWebView* view, std::function<void(const nlohmann::json&)> report);
  // Downloads still running are cancelled and no longer reported.
  ~ShellDownloads();
  ShellDownloads(const ShellDownloads&) = delete;
  ShellDownloads& operator=(const ShellDownloads&) = delete;

 private:
  struct Pending {
    std::filesystem::path path;  // empty until a destination is chosen
    std::string error;           // the first reason it failed
  };
  static void on_started(WebKitWebContext*, WebKitDownload* download, gpointer data);
  static gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data);
  static void on_failed(WebKitDownload* download, GError* error, gpointer data);
  static void on_finished(WebKitDownload* download, gpointer data);
  bool destination_taken(const std::filesystem::path& path) const;

  WebKitWebContext* context_;
  WebKitWebView* view_;
  std::function<void(const nlohmann::json&)> report_;
  std::map<WebKitDownload*, Pending> pending_;  // each holds a reference to its download
};

}  // namespace kestrova::platform
