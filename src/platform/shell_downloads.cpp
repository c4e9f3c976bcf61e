/*
 * Follows a page's download from WebKit's start signal to a file in the user's folder or a
 * reported reason. on_started records it in pending_ and connects the other handlers;
 * on_decide_destination has prepare open both folders and gives the engine a path in the landing
 * folder. on_failed merely notes a reason, because WebKit emits "finished" after "failed" as well.
 * Success and failure therefore both end in on_finished, which takes the entry out, moves or
 * removes the landed file and sends the report.
 */
#include "platform/shell_downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "base/debug_text.h"
#include "platform/download_names.h"
#include "platform/paths.h"

namespace kestrova::platform {
namespace {

SaveFailure landing_folder_failure(const std::filesystem::path& landing, PrivateFolderError error) {
  // prepare opens the landing folder with creation on, where walk does not return Missing; it
  // shares the CannotCreate message so that the switch covers the whole enum.
  switch (error) {
    case PrivateFolderError::CannotProtect:
      return {SaveProblem::NotAFolder, landing, "the landing folder is not a private folder of the user's own"};
    case PrivateFolderError::CannotCreate:
    case PrivateFolderError::Missing: break;
  }
  return {SaveProblem::FolderCannotBeMade, landing, "the landing folder could not be made"};
}

// The whole file as the engine receives it: the response's length when it gave one.
std::uint64_t expected_bytes(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  const guint64 announced = response != nullptr ? webkit_uri_response_get_content_length(response) : 0;
  // An announced length of 0 counts as none: with 0 announced and 4096 bytes received, the result
  // is 4096.
  return announced > 0 ? announced : webkit_download_get_received_data_length(download);
}

}  // namespace

ShellDownloads::ShellDownloads(WebKitWebContext* context, WebKitWebView* view, std::function<void(const nlohmann::json&)> report)
    : context_(context), view_(view), report_(std::move(report)) {
  g_signal_connect(context_, "download-started", G_CALLBACK(&ShellDownloads::on_started), this);
  // What an earlier run left midway (one program per user, so nothing of it is still being written).
  if (auto landing = download_landing_dir()) {
    // Opened without creating: when there is no landing folder yet, there is nothing to clear and
    // the error is ignored.
    if (auto folder = open_private_folder(*landing, false)) clear_landing_folder(folder->fd());
  }
}

ShellDownloads::~ShellDownloads() {
  g_signal_handlers_disconnect_by_data(context_, this);
  for (auto& [download, pending] : pending_) {
    // Disconnected before the cancel, whose signals would otherwise call on_finished and erase
    // entries from the map this loop is walking.
    g_signal_handlers_disconnect_by_data(download, this);
    webkit_download_cancel(download);
    if (!pending.landed_name.empty()) ::unlinkat(pending.landing_handle.fd(), pending.landed_name.c_str(), 0);
    g_object_unref(download);
  }
}

void ShellDownloads::on_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<ShellDownloads*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  if (webkit_download_get_web_view(download) != self->view_ || !is_page_download_uri(uri)) {
    // A refused download gets no entry and no further handlers, so it is logged but not reported
    // to the page.
    spdlog::warn("Download refused: {}", base::bounded_quote(uri != nullptr ? uri : ""));
    webkit_download_cancel(download);
    return;
  }
  // The reference taken here keeps the map's key valid until on_finished or the destructor
  // releases it.
  self->pending_.emplace(WEBKIT_DOWNLOAD(g_object_ref(download)), Pending{});
  g_signal_connect(download, "decide-destination", G_CALLBACK(&ShellDownloads::on_decide_destination), self);
  g_signal_connect(download, "failed", G_CALLBACK(&ShellDownloads::on_failed), self);
  g_signal_connect(download, "finished", G_CALLBACK(&ShellDownloads::on_finished), self);
}

// Both folders are opened here, at each download, so a change of the user's setting counts. The engine
// writes only into the landing folder, under a name nothing else has; the file reaches the download
// folder when it is complete (on_finished).
std::optional<SaveFailure> ShellDownloads::prepare(Pending& pending, const char* suggested) {
  pending.name = safe_download_name(suggested != nullptr ? suggested : "");
  auto landing = download_landing_dir();
  if (!landing) return SaveFailure{SaveProblem::FolderUnknown, {}, "the program's data folder is unknown: " + landing.error()};
  // Each path is stored before its folder is opened, so later failure reports can still name it.
  pending.landing = *landing;
  auto landing_handle = open_private_folder(*landing, true);
  if (!landing_handle) return landing_folder_failure(*landing, landing_handle.error());
  pending.landing_handle = std::move(*landing_handle);
  auto folder = download_dir();
  if (!folder) return SaveFailure{SaveProblem::FolderUnknown, {}, "the download folder is unknown: " + folder.error()};
  pending.folder = *folder;
  auto folder_handle = open_download_folder(*folder);
  if (!folder_handle) return folder_handle.error();
  pending.folder_handle = std::move(*folder_handle);
  struct stat info {};
  // The counter carries on across downloads, and names already present are skipped: if download-1
  // exists, download-2 is tried. Links are not followed, so a dangling one also counts as taken.
  do {
    pending.landed_name = "download-" + std::to_string(++landed_count_);
  } while (::fstatat(pending.landing_handle.fd(), pending.landed_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0);
  return std::nullopt;
}

gboolean ShellDownloads::on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
  auto* self = static_cast<ShellDownloads*>(data);
  auto found = self->pending_.find(download);
  // TRUE tells WebKit the signal was handled, so it does not choose a destination of its own.
  if (found == self->pending_.end()) return TRUE;
  Pending& pending = found->second;
  if (auto failure = self->prepare(pending, suggested)) {
    // Stored before the cancel, which makes WebKit emit "failed": on_failed leaves an existing
    // reason alone, so this one is not replaced by a plain "cancelled".
    pending.failure = std::move(*failure);
    pending.landed_name.clear();
    webkit_download_cancel(download);
    return TRUE;
  }
  // The name was free when prepare looked; with overwriting off, a file that appeared since then
  // makes the download fail rather than being replaced.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, (pending.landing / pending.landed_name).c_str());
  return TRUE;
}

void ShellDownloads::on_failed(WebKitDownload* download, GError* error, gpointer data) {
  auto* self = static_cast<ShellDownloads*>(data);
  auto found = self->pending_.find(download);
  if (found == self->pending_.end() || found->second.failure) return;
  Pending& pending = found->second;
  std::string message = error != nullptr && error->message != nullptr ? error->message : "the download failed";
  // A negative descriptor means the download failed before prepare had opened the landing folder,
  // so there is no folder to examine.
  pending.failure = pending.landing_handle.fd() >= 0
                        ? landing_failure(pending.landing_handle.fd(), pending.landing, expected_bytes(download), std::move(message))
                        : SaveFailure{SaveProblem::Failed, pending.landing, std::move(message)};
}

void ShellDownloads::on_finished(WebKitDownload* download, gpointer data) {
  auto* self = static_cast<ShellDownloads*>(data);
  auto found = self->pending_.find(download);
  if (found == self->pending_.end()) return;
  // The folder handles move along with the entry and stay open until this function returns, after
  // the file has been moved or removed. The map no longer holds the download by the time report_
  // runs.
  Pending pending = std::move(found->second);
  self->pending_.erase(found);
  g_signal_handlers_disconnect_by_data(download, self);
  // Read before the unref, which may free the download.
  const std::uint64_t expected = expected_bytes(download);
  g_object_unref(download);

  // This default stays when the download ended with neither a recorded reason nor a destination.
  std::expected<std::filesystem::path, SaveFailure> saved = std::unexpected(SaveFailure{SaveProblem::Failed, {}, "the download failed"});
  if (pending.failure) {
    saved = std::unexpected(std::move(*pending.failure));
    // Removes what the engine may have written before the failure; if there is no such file,
    // unlinkat fails without effect.
    if (!pending.landed_name.empty()) ::unlinkat(pending.landing_handle.fd(), pending.landed_name.c_str(), 0);
  } else if (!pending.landed_name.empty()) {
    // On the UI thread: the page's reports are small, and a move within one file system is one rename.
    saved = move_into_download_folder(pending.landing_handle.fd(), pending.landing, pending.landed_name, expected,
                                      pending.folder_handle.fd(), pending.folder, pending.name);
  }
  const auto text_or_null = [](const std::filesystem::path& path) {
    return path.empty() ? nlohmann::json(nullptr) : nlohmann::json(path.string());
  };
  if (saved) {
    spdlog::info("Download saved: {}", saved->string());
    // Both reports carry the same five keys, with null where one does not apply.
    self->report_({{"saved", true}, {"path", saved->string()}, {"error", nullptr}, {"reason", nullptr},
                   {"folder", text_or_null(pending.folder)}});
    return;
  }
  const SaveFailure& failure = saved.error();
  spdlog::warn("Download not saved ({}, {}): {}", save_problem_code(failure.problem), failure.folder.string(), failure.detail);
  self->report_({{"saved", false}, {"path", nullptr}, {"error", failure.detail},
                 {"reason", std::string(save_problem_code(failure.problem))}, {"folder", text_or_null(failure.folder)}});
}

}  // namespace kestrova::platform
