#include "openapi/trace.h"

#include <spdlog/spdlog.h>

namespace kestrova::openapi::trace {
namespace {

void emit(spdlog::level::level_enum level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  auto* logger = spdlog::default_logger_raw();
  if (!logger->should_log(level)) return;
  logger->log(level, "{}", format_line(target, message, fields));
}

}  // namespace

std::string format_line(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  std::string line(target);
  line += ": ";
  line += message;
  for (const auto& [name, value] : fields) {
    line += ' ';
    line += name;
    line += '=';
    line += value;
  }
  return line;
}

void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f) { emit(spdlog::level::debug, t, m, f); }
void info(std::string_view t, std::string_view m, std::initializer_list<Field> f) { emit(spdlog::level::info, t, m, f); }
void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f) { emit(spdlog::level::warn, t, m, f); }
void error(std::string_view t, std::string_view m, std::initializer_list<Field> f) { emit(spdlog::level::err, t, m, f); }

}  // namespace kestrova::openapi::trace
