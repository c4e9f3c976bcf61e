/*
 * Turns a level, target, message and up to three named fields into one log event. The public
 * functions fix the level and call emit, which hands the event to the given QuoteLog or, when that
 * pointer is null, writes one formatted line to spdlog's default logger. Fields with an empty name
 * are dropped on both paths.
 */
#include "openapi/trace.h"

#include <array>

#include <spdlog/spdlog.h>

namespace kestrova::openapi {

std::string_view trace_level_name(TraceLevel level) {
  switch (level) {
    case TraceLevel::Debug: return "DEBUG";
    case TraceLevel::Info: return "INFO";
    case TraceLevel::Warn: return "WARN";
    case TraceLevel::Error: return "ERROR";
  }
  // Reached by a value outside the enum; spdlog_level maps such a value to err instead.
  return "INFO";
}

namespace trace {
namespace {

spdlog::level::level_enum spdlog_level(TraceLevel level) {
  switch (level) {
    case TraceLevel::Debug: return spdlog::level::debug;
    case TraceLevel::Info: return spdlog::level::info;
    case TraceLevel::Warn: return spdlog::level::warn;
    case TraceLevel::Error: break;
  }
  return spdlog::level::err;
}

void emit(QuoteLog* sink, TraceLevel level, std::string_view target, std::string_view message, const Field& a,
          const Field& b, const Field& c) {
  if (sink) {
    std::array<Field, 3> fields;
    std::size_t n = 0;
    for (const Field* f : {&a, &b, &c}) {
      // Kept fields are packed to the front: with b unnamed, a and c land in slots 0 and 1 and n
      // is 2.
      if (!f->first.empty()) fields[n++] = *f;
    }
    // The span points into a local array, so a sink that keeps fields after record returns must
    // copy them.
    sink->record(target, level, message, std::span<const Field>(fields.data(), n));
    return;
  }
  auto* logger = spdlog::default_logger_raw();
  // Tested before format_line runs, so a filtered event builds no string.
  if (!logger->should_log(spdlog_level(level))) return;
  // Passed as an argument to "{}", so braces in a message are not read as format syntax.
  logger->log(spdlog_level(level), "{}", format_line(target, message, a, b, c));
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

void debug(std::string_view t, std::string_view m, Field a, Field b, Field c) { emit(nullptr, TraceLevel::Debug, t, m, a, b, c); }
void info(std::string_view t, std::string_view m, Field a, Field b, Field c) { emit(nullptr, TraceLevel::Info, t, m, a, b, c); }
void warn(std::string_view t, std::string_view m, Field a, Field b, Field c) { emit(nullptr, TraceLevel::Warn, t, m, a, b, c); }
void error(std::string_view t, std::string_view m, Field a, Field b, Field c) { emit(nullptr, TraceLevel::Error, t, m, a, b, c); }

void debug(QuoteLog* s, std::string_view t, std::string_view m, Field a, Field b, Field c) { emit(s, TraceLevel::Debug, t, m, a, b, c); }
void info(QuoteLog* s, std::string_view t, std::string_view m, Field a, Field b, Field c) { emit(s, TraceLevel::Info, t, m, a, b, c); }
void warn(QuoteLog* s, std::string_view t, std::string_view m, Field a, Field b, Field c) { emit(s, TraceLevel::Warn, t, m, a, b, c); }
void error(QuoteLog* s, std::string_view t, std::string_view m, Field a, Field b, Field c) { emit(s, TraceLevel::Error, t, m, a, b, c); }

}  // namespace trace
}  // namespace kestrova::openapi
