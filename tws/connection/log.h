#pragma once
// The logger of the TWS connection, bus and dispatcher: the process's default logger, which the
// codec logs to as well, so one sink sees every line of the client in order.
#include <spdlog/spdlog.h>

namespace kestrova::tws {

inline spdlog::logger& connection_log() { return *spdlog::default_logger_raw(); }

}  // namespace kestrova::tws
