#pragma once
// The logger of the TWS connection, bus and dispatcher. Tests attach sinks to it by name.
#include <spdlog/spdlog.h>

namespace kestrova::tws {

inline constexpr const char* kConnectionLoggerName = "tws.connection";

// Created once per process; the level starts at debug so that every line reaches attached sinks.
spdlog::logger& connection_log();

}  // namespace kestrova::tws
