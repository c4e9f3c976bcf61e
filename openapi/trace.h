#pragma once
// Trace events of the OpenAPI client: a level, a target, a fixed message and named fields, written to
// the process's default logger as one line: "<target>: <message> name=value …". Callers never put a
// token, a one-time password, an authorization code, a state or a session id into a field.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kestrova::openapi::trace {

using Field = std::pair<std::string_view, std::string>;

void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// The line as it is written (for tests).
std::string format_line(std::string_view target, std::string_view message, std::initializer_list<Field> fields);

}  // namespace kestrova::openapi::trace
