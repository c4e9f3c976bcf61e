#pragma once
// The wall-clock times of the Longbridge snapshots, progress records and results, and the broker's
// order times (Unix seconds as decimal text) as instants.
#include <expected>
#include <string>
#include <string_view>

#include "app/records/json_write.h"

namespace kestrova::longbridge {

// The current UTC time (moved by tests through the test hooks).
records::Instant longbridge_wall_time();

// The current time when it can be written as RFC 3339 (years 0 to 9999), else
// "Unable to format the Longbridge snapshot time".
std::expected<records::Instant, std::string> format_longbridge_snapshot_time();

// A whole number of Unix seconds (optional sign, ASCII digits) within the years 0 to 9999 as that
// instant; any other text as the current time.
records::Instant format_longbridge_time(std::string_view broker_time);

}  // namespace kestrova::longbridge
