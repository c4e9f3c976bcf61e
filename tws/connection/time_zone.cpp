/*
 * Turns the time-zone name reported by a server into entries of the date library's tz database.
 * resolve_time_zone first translates the name through the alias registry, then the built-in
 * aliases, then the replacement-character fallback, and passes the result to lookup_database. That
 * step tries the Windows mapping, an exact zone name and a unique substring, in that order. The
 * alias registry and the Windows map are both built on first use and shared by later calls, so a
 * change to the environment after the first resolution has no effect.
 */
#include "tws/connection/time_zone.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "tws/codec/errors.h"
#include "tws/connection/log.h"

namespace kestrova::tws {
namespace {

// One line of the Windows mapping table. A row whose territory is "001" holds the default zone
// list for its name.
struct WindowsZoneRow {
  const char* name;
  const char* territory;
  const char* zones;  // blank-separated, in the mapping's order
};

constexpr WindowsZoneRow kWindowsZones[] = {
#include "tws/connection/windows_zones.inc"
};

// Names that servers report which are neither IANA nor Windows names, matched exactly.
constexpr std::pair<std::string_view, std::string_view> kBuiltInAliases[] = {
    {"中国标准时间", "Asia/Shanghai"},
    {"北京时间", "Asia/Shanghai"},
    {"China Standard Time", "Asia/Shanghai"},
    {"Greenwich Mean Time", "Europe/London"},
    {"GMT Standard Time", "Europe/London"},
    {"British Summer Time", "Europe/London"},
    {"SGT", "Asia/Singapore"},
    {"E. Europe Standard Time", "Europe/Bucharest"},
    {"Eastern European Standard Time", "Europe/Athens"},
    {"Eastern European Summer Time", "Europe/Athens"},
    {"FLE Standard Time", "Europe/Helsinki"},
    {"GTB Standard Time", "Europe/Athens"},
    {"Central European Standard Time", "Europe/Warsaw"},
    {"Central European Summer Time", "Europe/Warsaw"},
    {"W. Europe Standard Time", "Europe/Berlin"},
    {"Romance Standard Time", "Europe/Paris"},
};

// UTF-8 bytes of U+FFFD, which decoders put in place of text they could not read. One occurrence
// anywhere in an unaliased name selects the fallback zone, whatever the rest says.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
constexpr std::string_view kReplacementFallbackZone = "Asia/Shanghai";

// Returns a view into the caller's text, so the result must not outlive it. Text of nothing but
// white space gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find(' ', start);
    const auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Two blanks in a row produce an empty piece, which is dropped.
    if (!piece.empty()) out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

using WindowsMap = std::unordered_map<std::string, std::vector<std::string>>;

// Built once under the thread-safe initialisation of a local static and never changed afterwards,
// which is why windows_zone_mapping can hand out pointers into it.
const WindowsMap& windows_map() {
  static const WindowsMap map = [] {
    WindowsMap built;
    for (const auto& row : kWindowsZones) {
      const std::string territory = row.territory;
      // Default rows are keyed by the bare name, the others by name and territory, as in "Eastern
      // Standard Time/US".
      if (territory == "001") {
        built[row.name] = split_blanks(row.zones);
      } else {
        built[std::string(row.name) + "/" + territory] = split_blanks(row.zones);
      }
    }
    return built;
  }();
  return map;
}

struct AliasRegistry {
  std::mutex mutex;
  std::map<std::string, std::string> aliases;
};

// The instance is allocated once and never deleted, so it stays usable while other statics are
// being destroyed at exit.
AliasRegistry& registry() {
  static AliasRegistry* instance = [] {
    auto* created = new AliasRegistry();
    if (const char* value = std::getenv("DIVOD_TIMEZONE_ALIASES")) {
      created->aliases = parse_timezone_aliases(value);
    }
    return created;
  }();
  return *instance;
}

std::vector<const date::time_zone*> lookup_database(const std::string& candidate) {
  std::vector<const date::time_zone*> result;
  // A Windows key settles the lookup: even if none of its zones can be located, the result is
  // empty and no name search follows.
  if (const auto* zones = windows_zone_mapping(candidate)) {
    for (const auto& zone_name : *zones) {
      try {
        result.push_back(date::locate_zone(zone_name));
      } catch (const std::exception&) {
        // A mapped zone that the OS database lacks is skipped; the others still count.
      }
    }
    return result;
  }
  // An empty string is contained in every zone name, so without this check it would be reported as
  // ambiguous.
  if (candidate.empty()) return result;
  const auto& db = date::get_tzdb();
  // An exact IANA name wins over every name that merely contains it (EST, not EST5EDT).
  for (const auto& zone : db.zones) {
    // The address is that of the database's own element, so the loop has to bind by reference; a
    // copy would leave a dangling pointer.
    if (zone.name() == candidate) return {&zone};
  }
  const date::time_zone* only = nullptr;
  for (const auto& zone : db.zones) {
    if (zone.name().find(candidate) == std::string::npos) continue;
    // A second match ends the search with no result. "Eastern" fits both US/Eastern and
    // Canada/Eastern, while "Kolkata" fits one name and is accepted.
    if (only != nullptr) {
      connection_log().warn("ambiguous timezone name {} matches several zones; not guessing", quoted(candidate));
      return {};
    }
    only = &zone;
  }
  if (only != nullptr) result.push_back(only);
  return result;
}

}  // namespace

std::string quoted(std::string_view text) { return debug_quote(text); }

std::map<std::string, std::string> parse_timezone_aliases(std::string_view value) {
  std::map<std::string, std::string> aliases;
  std::size_t start = 0;
  while (start <= value.size()) {
    const auto end = value.find(';', start);
    const auto raw = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const auto entry = trim(raw);
    // Blank entries, such as the one in "A=B; ;C=D", are skipped without a warning.
    if (!entry.empty()) {
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) {
        connection_log().warn("ignoring malformed DIVOD_TIMEZONE_ALIASES entry (missing '='): {}", quoted(entry));
      } else {
        const auto name = trim(entry.substr(0, eq));
        const auto zone = trim(entry.substr(eq + 1));
        if (name.empty() || zone.empty()) {
          connection_log().warn("ignoring malformed DIVOD_TIMEZONE_ALIASES entry: {}", quoted(entry));
        } else {
          aliases[std::string(name)] = std::string(zone);
        }
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return aliases;
}

// The pointer refers to the shared map, so callers must not free it.
const std::vector<std::string>* windows_zone_mapping(std::string_view key) {
  const auto& map = windows_map();
  const auto found = map.find(std::string(key));
  return found == map.end() ? nullptr : &found->second;
}

std::size_t windows_zone_mapping_size() { return windows_map().size(); }

// Aliases are applied once and not chained: a registry target may be a Windows name, but a target
// that is itself an alias is not translated again.
std::vector<const date::time_zone*> resolve_time_zone(std::string_view name) {
  std::string candidate;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    const auto found = reg.aliases.find(std::string(name));
    if (found != reg.aliases.end()) {
      connection_log().debug("timezone alias matched (registry): {} -> {}", quoted(name), quoted(found->second));
      candidate = found->second;
    } else {
      for (const auto& [alias, zone] : kBuiltInAliases) {
        if (alias == name) {
          candidate = zone;
          break;
        }
      }
      // An empty candidate means that no built-in alias matched, which works because no alias in
      // the table has an empty zone.
      if (candidate.empty()) {
        candidate = name.find(kReplacementCharacter) != std::string_view::npos ? std::string(kReplacementFallbackZone)
                                                                                : std::string(name);
      }
    }
  }
  // Runs after the lock is released, so the database search does not hold up other callers.
  return lookup_database(candidate);
}

}  // namespace kestrova::tws
