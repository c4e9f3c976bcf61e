#include "platform/shell_downloads.h"

#include <system_error>

#include <spdlog/spdlog.h>

#include "base/debug_text.h"
#include "platform/download_names.h"
#include "platform/paths.h"

namespace kestrova::platform {

ShellDownloads::ShellDownloads(WebKitWebContext* context, WebKitWebView* view, std::function<void(const nlohmann::json&)> report)
    : context_(context), view_(view), report_(std::move(report)) {
  g_signal_connect(context_, "download-started", G_CALLBACK(&ShellDownloads::on_started), this);
}

ShellDownloads::~ShellDownloads() {
  g_signal_handlers_disconnect_by_data(context_, this);
  for (auto& [download, pending] : pending_) {
    g_signal_handlers_disconnect_by_data(download, this);
    webkit_download_cancel(download);
    g_object_unref(download);
  }
}

void ShellDownloads::on_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<ShellDownloads*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  if (webkit_download_get_web_view(download) != self->view_ || !is_page_download_uri(uri)) {
    spdlog::warn("Download refused: {}", base::bounded_quote(uri != nullptr ? uri : ""));
    webkit_download_cancel(download);
    return;
  }
  self->pending_.emplace(WEBKIT_DOWNLOAD(g_object_ref(download)), Pending{});
  g_signal_connect(download, "decide-destination", G_CALLBACK(&ShellDownloads::on_decide_destination), self);
  g_signal_connect(download, "failed", G_CALLBACK(&ShellDownloads::on_failed), self);
  g_signal_connect(download, "finished", G_CALLBACK(&ShellDownloads::on_finished), self);
}

bool ShellDownloads::destination_taken(const std::filesystem::path& path) const {
  for (const auto& [download, pending] : pending_)
    if (pending.path == path) return true;
  return path_taken(path);
}

// The folder is resolved at each download, so a change of the user's setting counts. The name is
// free when chosen, and WebKit is told not to overwrite, so a file that appears meanwhile fails the
// download rather than being replaced.
gboolean ShellDownloads::on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
  auto* self = static_cast<ShellDownloads*>(data);
  auto found = self->pending_.find(download);
  if (found == self->pending_.end()) return TRUE;
  Pending& pending = found->second;
  auto folder = download_dir();
  std::error_code error;
  if (folder) std::filesystem::create_directories(*folder, error);
  std::optional<std::filesystem::path> path;
  if (!folder) {
    pending.error = "the download folder is unknown: " + folder.error();
  } else if (error) {
    pending.error = "the download folder " + folder->string() + " could not be made: " + error.message();
  } else if (path = free_download_path(*folder, safe_download_name(suggested != nullptr ? suggested : ""),
                                       [self](const std::filesystem::path& candidate) { return self->destination_taken(candidate); });
             !path) {
    pending.error = "no free file name in " + folder->string();
  }
  if (!path) {
    webkit_download_cancel(download);
    return TRUE;
  }
  pending.path = *path;
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, path->c_str());
  return TRUE;
}

void ShellDownloads::on_failed(WebKitDownload* download, GError* error, gpointer data) {
  auto* self = static_cast<ShellDownloads*>(data);
  auto found = self->pending_.find(download);
  if (found != self->pending_.end() && found->second.error.empty())
    found->second.error = error != nullptr && error->message != nullptr ? error->message : "the download failed";
}

void ShellDownloads::on_finished(WebKitDownload* download, gpointer data) {
  auto* self = static_cast<ShellDownloads*>(data);
  auto found = self->pending_.find(download);
  if (found == self->pending_.end()) return;
  const Pending pending = found->second;
  self->pending_.erase(found);
  g_signal_handlers_disconnect_by_data(download, self);
  g_object_unref(download);
  const bool saved = pending.error.empty() && !pending.path.empty();
  if (saved) {
    spdlog::info("Download saved: {}", pending.path.string());
  } else {
    spdlog::warn("Download not saved: {}", pending.error);
  }
  self->report_({{"saved", saved},
                 {"path", saved ? nlohmann::json(pending.path.string()) : nlohmann::json(nullptr)},
                 {"error", saved ? nlohmann::json(nullptr) : nlohmann::json(pending.error.empty() ? "the download failed" : pending.error)}});
}

}  // namespace kestrova::platform
