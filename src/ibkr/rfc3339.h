#pragma once
// Reading the date-times of signed payloads, quotes and the market clock.
#include <optional>
#include <string_view>

#include "app/records/json_write.h"

namespace kestrova::ibkr {

// An RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional fraction of any number of digits (kept
// to the nanosecond), then "Z" or an offset "+HH:MM" / "-HH:MM"; "t" and "z" are accepted as the
// standard allows. A real calendar date and a time of day up to 23:59:59; nothing before or after.
std::optional<records::Instant> parse_rfc3339(std::string_view text);

}  // namespace kestrova::ibkr
