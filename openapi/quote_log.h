// The quote side's log sinks (`QuoteLog`, trace.h): a context writes its events, and those of the HTTP
// and OAuth clients working for it, to its own daily log files (one per UTC day) or nowhere; never to
// the application's log. Values that are secret (one-time passwords, session ids) are masked by the
// callers before they become fields.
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

#include "openapi/trace.h"

namespace kestrova::openapi {

// Discards every event.
std::shared_ptr<QuoteLog> discarding_quote_log();

// Writes events at info and above into `folder`/YYYY-MM-DD.log (UTC date of the event), appending, each
// line with its time, level, target, message and fields; the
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
    std::string target;
    std::string field(std::string_view name) const;
  };
  void record(std::string_view target, TraceLevel level, std::string_view message,
              std::span<const TraceField> fields) override;
  std::vector<Entry> entries() const;
  std::size_t count(std::string_view message) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace kestrova::openapi
