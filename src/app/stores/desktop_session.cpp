/*
 * Saves, loads and clears the page's session text through the private file store. Saving rejects
 * an invalid text, while loading returns what is stored and only logs a problem. The folder is
 * resolved again on each call, and a failure there ends the call before the store is used.
 */
#include "app/stores/desktop_session.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace kestrova::app {
namespace {
constexpr const char* kSessionFile = "desktop-session.json";
}

bool is_valid_desktop_session(const std::string& session) {
  // The last argument turns exceptions off, so malformed text comes back as a discarded value.
  const auto parsed = nlohmann::json::parse(session, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  auto token = parsed.find("accessToken");
  // The order matters: the end test guards the dereference, and the type test guards get_ref,
  // which throws on another type.
  if (token == parsed.end() || !token->is_string() || token->get_ref<const std::string&>().empty()) return false;
  auto user = parsed.find("user");
  if (user == parsed.end() || !user->is_object()) return false;
  auto id = user->find("id");
  return id != user->end() && id->is_string() && !id->get_ref<const std::string&>().empty();
}

std::expected<std::filesystem::path, std::string> DesktopSessionStore::resolve_local_session_directory() {
  auto folder = app_data_dir_();
  // The resolver's own error is replaced by this fixed text.
  if (!folder) return std::unexpected(std::string("Cannot resolve local session directory"));
  return *folder / "local-credentials";
}

std::expected<void, std::string> DesktopSessionStore::save(const std::string& session) {
  // Checked before anything is written, so an invalid text leaves the stored session as it was.
  if (!is_valid_desktop_session(session)) return std::unexpected(std::string("Invalid desktop session"));
  auto folder = resolve_local_session_directory();
  if (!folder) return std::unexpected(folder.error());
  // Stores the original text, not the parsed value, so extra keys and spacing survive.
  return store_.write_private_file(*folder, kSessionFile, session);
}

std::expected<std::optional<std::string>, std::string> DesktopSessionStore::load() {
  auto folder = resolve_local_session_directory();
  if (!folder) return std::unexpected(folder.error());
  auto loaded = store_.read_private_file(*folder, kSessionFile);
  // Handed to the page unchanged (it decides); but a file changed or damaged outside the program
  // leaves a trace.
  if (loaded && *loaded && !is_valid_desktop_session(**loaded))
    spdlog::warn("The stored desktop session is not a valid session ({} bytes); the page will discard it", (*loaded)->size());
  // Passes on all three outcomes: an error, an empty optional or the text.
  return loaded;
}

std::expected<void, std::string> DesktopSessionStore::clear() {
  auto folder = resolve_local_session_directory();
  if (!folder) return std::unexpected(folder.error());
  return store_.remove_private_file(*folder, kSessionFile);
}

}  // namespace kestrova::app
