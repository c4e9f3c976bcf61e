/*
 * Sends a numbered, timestamped JSON tick to a callback once per period until the callback returns
 * false. The start function creates a detached thread, which runs the ticker with the real sleep
 * and clock. The sequence lives inside the loop, so each start counts from 1 again.
 */
#include "app/schedule_tick.h"

#include <pthread.h>

#include <cstring>
#include <expected>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/records/json_write.h"

namespace kestrova::app {

UtcInstant UtcInstant::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Rounds towards the past so that the remainder is never negative: 0.25 s before the epoch
  // becomes -1 second and 750000000 nanoseconds.
  const auto whole = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return {whole.count(), static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - whole).count())};
}

std::string format_rfc3339_utc(UtcInstant time) {
  using namespace std::chrono;
  const sys_seconds instant{seconds{time.seconds}};
  const int year = static_cast<int>(year_month_day{floor<days>(instant)}.year());
  if (year < 0 || year > 9999) return std::to_string(time.seconds);
  return records::format_rfc3339_utc(instant, time.nanoseconds);
}

std::string build_schedule_tick(std::uint64_t sequence, UtcInstant time) {
  nlohmann::ordered_json tick;
  tick["emittedAt"] = format_rfc3339_utc(time);
  tick["sequence"] = sequence;
  return tick.dump();
}

void run_native_schedule_ticker(const std::function<bool(const std::string&)>& send,
                                const std::function<void(std::chrono::seconds)>& sleep,
                                const std::function<UtcInstant()>& now) {
  std::uint64_t sequence = 0;
  while (true) {
    // Sleeping first puts the first tick one period after the start; the clock is read afterwards,
    // so the stamp is the time of sending.
    sleep(kScheduleTickPeriod);
    const auto time = now();
    // Stays at the maximum instead of wrapping round to 0.
    if (sequence != std::numeric_limits<std::uint64_t>::max()) ++sequence;
    if (!send(build_schedule_tick(sequence, time))) return;
  }
}

std::expected<void, std::string> start_native_schedule_thread(std::function<bool(const std::string&)> send) {
  try {
    std::thread thread([send = std::move(send)] {
      pthread_setname_np(pthread_self(), "zrk-native-sche");  // the kernel keeps 15 characters
      run_native_schedule_ticker(
          send, [](std::chrono::seconds period) { std::this_thread::sleep_for(period); },
          [] { return UtcInstant::now(); });
    });
    // Without this, destroying the still joinable thread object would terminate the process.
    thread.detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  return {};
}

}  // namespace kestrova::app
