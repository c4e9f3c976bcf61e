/*
 * Provides one named logger that writes to standard error, created on first use unless the name is
 * already registered.
 */
#include "tws/connection/log.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

namespace kestrova::tws {

spdlog::logger& connection_log() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    if (auto existing = spdlog::get(kConnectionLoggerName)) return existing;
    auto created = std::make_shared<spdlog::logger>(kConnectionLoggerName,
                                                    std::make_shared<spdlog::sinks::stderr_sink_mt>());
    // Debug lines pass the logger but stop at its sink, which starts at info.
    created->set_level(spdlog::level::debug);
    created->sinks().front()->set_level(spdlog::level::info);
    spdlog::register_logger(created);
    return created;
  }();
  return *logger;
}

}  // namespace kestrova::tws
