/*
 * Provides the places where quote events can go: nowhere, a file per UTC day, or a list in memory.
 * A context asks create_context_log_writer for its sink and always gets a usable one, because a
 * failed file sink is replaced by the discarding one. The file and memory sinks each hold their
 * own mutex, so several threads may log to the same object.
 */
#include "openapi/quote_log.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace kestrova::openapi {

namespace {

class DiscardingLog final : public QuoteLog {
 public:
  void record(std::string_view, TraceLevel, std::string_view, std::span<const TraceField>) override {}
};

// Flooring to whole days gives the UTC date with zero padding, as in "2024-03-05", so file names
// sort by date.
std::string utc_day(std::chrono::system_clock::time_point now) {
  auto day = std::chrono::floor<std::chrono::days>(now);
  std::chrono::year_month_day ymd{day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return text;
}

class DailyFileLog final : public QuoteLog {
 public:
  explicit DailyFileLog(std::filesystem::path folder) : folder_(std::move(folder)) {}

  void record(std::string_view target, TraceLevel level, std::string_view message,
              std::span<const TraceField> fields) override {
    if (level < TraceLevel::Info) return;
    auto now = std::chrono::system_clock::now();
    auto day = std::chrono::floor<std::chrono::days>(now);
    // Microseconds since UTC midnight, split by division and remainder below: 3661000005 gives
    // "T01:01:01.000005Z".
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - day).count();
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "T%02lld:%02lld:%02lld.%06lldZ ", static_cast<long long>(micros / 3600000000LL),
                  static_cast<long long>(micros / 60000000LL % 60), static_cast<long long>(micros / 1000000LL % 60),
                  static_cast<long long>(micros % 1000000LL));
    // The date in the line and the one in the file name come from the same reading of the clock,
    // so an event at midnight cannot land in the wrong day's file.
    std::string line = utc_day(now) + stamp;
    line += trace_level_name(level);
    line += ' ';
    line += target;
    line += ": ";
    line += message;
    for (const auto& [name, value] : fields) {
      line += ' ';
      line += name;
      line += '=';
      line += value;
    }
    line += '\n';
    // The line is already complete, so the lock covers just opening, writing and closing the file.
    // Opening it for each event is what makes the log move to a new file when the day changes.
    std::lock_guard lock(mutex_);
    std::ofstream out(folder_ / (utc_day(now) + ".log"), std::ios::app | std::ios::binary);
    out << line;
  }

 private:
  std::mutex mutex_;
  std::filesystem::path folder_;
};

}  // namespace

std::shared_ptr<QuoteLog> discarding_quote_log() {
  // One shared instance serves all callers, since it holds no state.
  static const auto log = std::make_shared<DiscardingLog>();
  return log;
}

std::shared_ptr<QuoteLog> daily_file_quote_log(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder, ec)) return nullptr;
  // Opening today's file in append mode proves it is writable without touching earlier lines; it
  // also leaves an empty file if nothing is logged.
  std::ofstream probe(folder / (utc_day(std::chrono::system_clock::now()) + ".log"), std::ios::app);
  if (!probe) return nullptr;
  return std::make_shared<DailyFileLog>(folder);
}

std::shared_ptr<QuoteLog> create_context_log_writer(const std::optional<std::filesystem::path>& log_path,
                                                    std::string_view context_name) {
  if (!log_path) return discarding_quote_log();
  auto log = daily_file_quote_log(*log_path / context_name);
  return log ? log : discarding_quote_log();
}

std::string MemoryQuoteLog::Entry::field(std::string_view name) const {
  // Returns the first match when a name occurs twice, and an empty string when it is absent.
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return {};
}

void MemoryQuoteLog::record(std::string_view target, TraceLevel level, std::string_view message,
                            std::span<const TraceField> fields) {
  // Copies the texts because the views may not outlive the call. Unlike the file sink, this one
  // keeps events of every level.
  Entry e{level, std::string(message), {}, std::string(target)};
  for (const auto& [n, v] : fields) e.fields.emplace_back(std::string(n), v);
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(e));
}

std::vector<MemoryQuoteLog::Entry> MemoryQuoteLog::entries() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can read it while other threads go on
  // recording.
  return entries_;
}

std::size_t MemoryQuoteLog::count(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& e : entries_) n += e.message == message ? 1 : 0;
  return n;
}

}  // namespace kestrova::openapi
