#pragma once
// Trace events of the OpenAPI client: a level, a target, a fixed message and named fields, written to
// the process's default logger as one line: "<target>: <message> name=value …". Callers never put a
// token, a one-time password, an authorization code, a state or a session id into a field.
//
// Fields are separate arguments, not an initializer list: GCC 12 destroys the backing array of an
// initializer list of strings twice inside a coroutine.
#include <string>
#include <string_view>
#include <utility>

namespace kestrova::openapi::trace {

using Field = std::pair<std::string_view, std::string>;

void debug(std::string_view target, std::string_view message, Field a = {}, Field b = {}, Field c = {});
void info(std::string_view target, std::string_view message, Field a = {}, Field b = {}, Field c = {});
void warn(std::string_view target, std::string_view message, Field a = {}, Field b = {}, Field c = {});
void error(std::string_view target, std::string_view message, Field a = {}, Field b = {}, Field c = {});

// The line as it is written (fields with an empty name are left out).
std::string format_line(std::string_view target, std::string_view message, const Field& a = {}, const Field& b = {},
                        const Field& c = {});

}  // namespace kestrova::openapi::trace
