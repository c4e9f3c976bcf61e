#include "openapi/trace.h"

#include <spdlog/spdlog.h>

namespace kestrova::openapi::trace {
namespace {

void emit(spdlog::level::level_enum level, std::string_view target, std::string_view message, const Field& a,
          const Field& b, const Field& c) {
  auto* logger = spdlog::default_logger_raw();
  if (!logger->should_log(level)) return;
  logger->log(level, "{}", format_line(target, message, a, b, c));
}

}  // namespace

std::string format_line(std::string_view target, std::string_view message, const Field& a, const Field& b,
                        const Field& c) {
  std::string line(target);
  line += ": ";
  line += message;
  for (const Field* f : {&a, &b, &c}) {
    if (f->first.empty()) continue;
    line += ' ';
    line += f->first;
    line += '=';
    line += f->second;
  }
  return line;
}

void debug(std::string_view t, std::string_view m, Field a, Field b, Field c) { emit(spdlog::level::debug, t, m, a, b, c); }
void info(std::string_view t, std::string_view m, Field a, Field b, Field c) { emit(spdlog::level::info, t, m, a, b, c); }
void warn(std::string_view t, std::string_view m, Field a, Field b, Field c) { emit(spdlog::level::warn, t, m, a, b, c); }
void error(std::string_view t, std::string_view m, Field a, Field b, Field c) { emit(spdlog::level::err, t, m, a, b, c); }

}  // namespace kestrova::openapi::trace
