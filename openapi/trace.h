#pragma once
// Trace events of the OpenAPI client: a level, a target, a fixed message and named fields. An event
// goes to the log sink its caller names (a quote context's own log, `QuoteLog`), and without one to
// the process's default logger as one line: "<target>: <message> name=value …". Callers never put a
// token, a one-time password, an authorization code, a state or a session id into a field.
//
// Fields are separate arguments, not an initializer list: GCC 12 destroys the backing array of an
// initializer list of strings twice inside a coroutine.
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kestrova::openapi {

enum class TraceLevel { Debug = 0, Info = 1, Warn = 2, Error = 3 };
std::string_view trace_level_name(TraceLevel level);

using TraceField = std::pair<std::string_view, std::string>;

// A log sink of its own, never the application's log: a quote context's (quote_log.h). It takes the
// quote side's own events (target "openapi::quote") and those of the parts of the client that work
// for the context: its HTTP requests, its access-token supply and refresh.
class QuoteLog {
 public:
  static constexpr std::string_view kQuoteTarget = "openapi::quote";

  virtual ~QuoteLog() = default;
  virtual void record(std::string_view target, TraceLevel level, std::string_view message,
                      std::span<const TraceField> fields) = 0;

  void event(TraceLevel level, std::string_view message, std::initializer_list<TraceField> fields) {
    record(kQuoteTarget, level, message, std::span<const TraceField>(fields.begin(), fields.size()));
  }
  void debug(std::string_view m, std::initializer_list<TraceField> f = {}) { event(TraceLevel::Debug, m, f); }
  void info(std::string_view m, std::initializer_list<TraceField> f = {}) { event(TraceLevel::Info, m, f); }
  void warn(std::string_view m, std::initializer_list<TraceField> f = {}) { event(TraceLevel::Warn, m, f); }
  void error(std::string_view m, std::initializer_list<TraceField> f = {}) { event(TraceLevel::Error, m, f); }
};

namespace trace {

using Field = TraceField;

// To the process's default logger.
void debug(std::string_view target, std::string_view message, Field a = {}, Field b = {}, Field c = {});
void info(std::string_view target, std::string_view message, Field a = {}, Field b = {}, Field c = {});
void warn(std::string_view target, std::string_view message, Field a = {}, Field b = {}, Field c = {});
void error(std::string_view target, std::string_view message, Field a = {}, Field b = {}, Field c = {});

// To `sink`; to the process's default logger when there is none.
void debug(QuoteLog* sink, std::string_view target, std::string_view message, Field a = {}, Field b = {}, Field c = {});
void info(QuoteLog* sink, std::string_view target, std::string_view message, Field a = {}, Field b = {}, Field c = {});
void warn(QuoteLog* sink, std::string_view target, std::string_view message, Field a = {}, Field b = {}, Field c = {});
void error(QuoteLog* sink, std::string_view target, std::string_view message, Field a = {}, Field b = {}, Field c = {});

// The line as it is written (fields with an empty name are left out).
std::string format_line(std::string_view target, std::string_view message, const Field& a = {}, const Field& b = {},
                        const Field& c = {});

}  // namespace trace
}  // namespace kestrova::openapi
