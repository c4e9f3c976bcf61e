/*
 * Keeps the times of recent page ends, oldest first, to decide whether another reload is allowed.
 */
#include "app/restart_budget.h"

namespace kestrova::app {

bool PageRestartBudget::allow_reload(Clock::time_point now) {
  while (!ends_.empty() && now - ends_.front() >= kPageEndsWindow) ends_.pop_front();
  // Counted before the test, so a refused end counts as well.
  ends_.push_back(now);
  return static_cast<int>(ends_.size()) < kPageEndsThatStop;
}

}  // namespace kestrova::app
