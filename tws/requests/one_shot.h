#pragma once
// What the one-shot requests share: their time limit, their time-out error and their wait.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tws/codec/errors.h"
#include "tws/connection/bus.h"

namespace kestrova::tws {

// How long a one-shot request (managed accounts, server time, contract details, next order id)
// waits for its answer before it gives up.
inline constexpr std::chrono::milliseconds kOneShotTimeLimit{15000};

// "timed out after 15 s waiting for the managed accounts" (an I/O error of kind TimedOut).
inline TwsError one_shot_time_out(std::string_view what, std::chrono::milliseconds limit) {
  return TwsError(IoError{IoErrorKind::TimedOut, "timed out after " +
                                                     format_f64(static_cast<double>(limit.count()) / 1000.0) +
                                                     " s waiting for " + std::string(what)});
}

// A one-shot request's wait for its next item: the item, nothing when the channel closed first,
// or the time-out error when `deadline` passed.
struct OneShotWait {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds limit;
  std::string_view what;

  OneShotWait(std::chrono::milliseconds time_limit, std::string_view waiting_for)
      : deadline(std::chrono::steady_clock::now() + time_limit), limit(time_limit), what(waiting_for) {}

  std::expected<std::optional<RoutedItem>, TwsError> next(TwsSubscription& subscription) const {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::unexpected(one_shot_time_out(what, limit));
    auto item = subscription.subscription_next(left);
    if (item) return item;
    if (std::chrono::steady_clock::now() < deadline) return std::optional<RoutedItem>();
    return std::unexpected(one_shot_time_out(what, limit));
  }
};

}  // namespace kestrova::tws
