#pragma once
// The budget that the page's reloads and the host's restarts each count against: a third end within
// ten minutes stops them. Apart from the page keeper, so that the small watcher program
// (app/host_watch.h) uses it without the rest of the host.
#include <chrono>
#include <deque>

#include "platform/boot_clock.h"

namespace kestrova::app {

// A third end of the page within ten minutes stops the reloading.
inline constexpr int kPageEndsThatStop = 3;
inline constexpr std::chrono::minutes kPageEndsWindow{10};

class PageRestartBudget {
 public:
  // Counts time asleep too: ends before and after a laptop's night are not three within ten minutes.
  using Clock = platform::BootClock;
  // Counts an end of the page at `now`; true while the page may be loaded again, that is while
  // fewer than three ends (this one included) fall within the last ten minutes.
  bool allow_reload(Clock::time_point now);
  // The ends counted within the window at the last call.
  int recent_ends() const { return static_cast<int>(ends_.size()); }

 private:
  std::deque<Clock::time_point> ends_;
};

}  // namespace kestrova::app
