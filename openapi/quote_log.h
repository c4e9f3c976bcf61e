// The quote side's own trace events: a level, a fixed message and named fields. A context writes them
// to its own daily log files (one per UTC day) or nowhere; never to the application's log. Values that
// are secret (one-time passwords, session ids) are masked by the callers before they become fields.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::openapi {

enum class TraceLevel { Debug = 0, Info = 1, Warn = 2, Error = 3 };
std::string_view trace_level_name(TraceLevel level);

using TraceField = std::pair<std::string_view, std::string>;

class QuoteLog {
 public:
  virtual ~QuoteLog() = default;
  virtual void event(TraceLevel level, std::string_view message, std::initializer_list<TraceField> fields) = 0;

  void debug(std::string_view m, std::initializer_list<TraceField> f = {}) { event(TraceLevel::Debug, m, f); }
  void info(std::string_view m, std::initializer_list<TraceField> f = {}) { event(TraceLevel::Info, m, f); }
  void warn(std::string_view m, std::initializer_list<TraceField> f = {}) { event(TraceLevel::Warn, m, f); }
  void error(std::string_view m, std::initializer_list<TraceField> f = {}) { event(TraceLevel::Error, m, f); }
};

// Discards every event.
std::shared_ptr<QuoteLog> discarding_quote_log();

// Writes events at info and above into `folder`/YYYY-MM-DD.log (UTC date of the event), appending; the
// folder is made when the writer is made. None when the folder or today's file cannot be made. Each
// event is written by the thread that logs it, under a lock.
std::shared_ptr<QuoteLog> daily_file_quote_log(const std::filesystem::path& folder);

// The writer of a context: `log_path`/`context_name` when a log path is configured, else (and when the
// folder cannot be made) the discarding log.
std::shared_ptr<QuoteLog> create_context_log_writer(const std::optional<std::filesystem::path>& log_path,
                                                    std::string_view context_name);

// Keeps every event in memory; for tests and for callers that print them.
class MemoryQuoteLog final : public QuoteLog {
 public:
  struct Entry {
    TraceLevel level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string field(std::string_view name) const;
  };
  void event(TraceLevel level, std::string_view message, std::initializer_list<TraceField> fields) override;
  std::vector<Entry> entries() const;
  std::size_t count(std::string_view message) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace kestrova::openapi
