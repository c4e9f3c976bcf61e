#pragma once
// Resolution of the time-zone name that TWS or IB Gateway reports in its handshake reply.
#include <date/tz.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::tws {

// The zones a server's zone name stands for, best first; empty when none is known. Order of the
// lookups: the DIVOD_TIMEZONE_ALIASES registry, the built-in aliases, the replacement-character
// fallback (Asia/Shanghai), then the Windows zone names, an exact IANA name, and finally a substring
// of exactly one IANA name (an ambiguous substring resolves to nothing).
std::vector<const date::time_zone*> resolve_time_zone(std::string_view name);

// Parses a DIVOD_TIMEZONE_ALIASES value ("Name=Zone;Other Name=Zone"), logging malformed entries.
std::map<std::string, std::string> parse_timezone_aliases(std::string_view value);

// The Windows zone mapping: "Name" gives the default zone, "Name/TT" the zones of a territory.
// Null when the key is not in the mapping.
const std::vector<std::string>* windows_zone_mapping(std::string_view key);
std::size_t windows_zone_mapping_size();

// The text in double quotes with backslash escapes, as zone names are shown in logs and errors.
std::string quoted(std::string_view text);

}  // namespace kestrova::tws
