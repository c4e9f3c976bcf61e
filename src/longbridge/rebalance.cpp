#include "longbridge/rebalance.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include <spdlog/spdlog.h>

#include "ibkr/child_planning.h"
#include "ibkr/order_status.h"
#include "longbridge/config.h"
#include "longbridge/order_submission.h"
#include "longbridge/session.h"
#include "longbridge/test_hooks.h"
#include "longbridge/times.h"
#include "longbridge/token_requests.h"

namespace kestrova::longbridge {
namespace {

using namespace std::chrono_literals;
using Clock = async::Clock;

std::atomic<int> wait_divisor{1};

Clock::duration scaled(Clock::duration wait) { return wait / std::max(1, wait_divisor.load()); }

constexpr auto kResubmitPause = 250ms;
constexpr auto kReadInterval = 1s;
constexpr auto kCancelGrace = 10s;
constexpr auto kSettleLimit = 10s;
// Reads of a child's order after a stop that found it working, one second apart.
constexpr int kCleanupReads = 3;
// Reads of today's orders for a child's order whose submission was answered without saying whether
// the broker took it, one second apart, until one answers.
constexpr int kLookupReads = 3;

constexpr const char* kSellIncomplete = "A Longbridge sell child did not fill completely; no buy orders were submitted";
constexpr const char* kBuyIncomplete = "A Longbridge buy child did not fill completely; remaining buy orders were stopped";

std::string route_of(records::TradingSession session) {
  return session == records::TradingSession::Overnight ? "OVERNIGHT" : "SMART";
}

// A stop of the run: its text, and whether it is a failure of the run itself (an error text while no
// order has been accepted) rather than a failed result.
struct Stop {
  std::string message;
  bool run_error = false;
};

struct ChildUpdate {
  std::string order_id;
  std::string status;
  std::optional<std::string> message;
  double filled = 0;
  double average_price = 0;
};

struct Run {
  const BrokerAccess& access;
  const ibkr::TrustedSigningKeys& keys;
  const records::IbkrExecutionRequest& request;
  const app::ProgressChannel& progress;
  app::LongbridgeOAuthConfig config;
  app::LongbridgeSession session;
  std::vector<std::string> symbols{};
  ibkr::LongbridgeExecutionSnapshot first{};
  ibkr::LongbridgeExecutionPlan plan{};
  records::Instant started_at{};
  std::vector<records::LongbridgeChildOrderResult> sells{};
  std::vector<records::LongbridgeChildOrderResult> buys{};
  std::uint64_t submitted = 0;
  // The token endpoint was asked in the current step: no other renewal is asked for in it, and a need of
  // the step that the token in use would not last stops the run with `step_renewal_text` (what that
  // renewal came to).
  bool asked_in_step = false;
  std::string step_renewal_text{};
  // The text of a refusal of the grant itself (or of another scope granted): the session cannot be
  // renewed any more, the held token is all the run has, and no renewal is asked for again.
  std::optional<std::string> session_over{};
  // Access tokens the broker refused (401): never sent again, never taken back from the slot.
  std::set<std::string> refused{};
  // A renewal was asked in this step for a token the broker refused or that had run out.
  bool renewed_for_refusal = false;
  // The access token that carried the run's last answered request.
  std::string proven_token{};
  // The snapshot of the last look, read after every order of the run had ended.
  std::optional<ibkr::LongbridgeExecutionSnapshot> last_look{};

  Clock& clock() const { return *access.http.clock; }
};

void emit_progress(const Run& run, const ibkr::LongbridgeChildOrder& child, std::uint64_t sequence,
                   const ChildUpdate& update) {
  if (!run.progress) return;
  records::LongbridgeExecutionProgress progress;
  progress.intentId = run.plan.intentId;
  progress.childId = child.childId;
  progress.sequence = sequence;
  progress.orderId = update.order_id;
  progress.symbol = child.symbol;
  progress.side = child.side;
  progress.requestedQuantity = static_cast<double>(child.quantity);
  progress.filledQuantity = update.filled;
  progress.orderType = "LMT";
  progress.limitPrice = child.limitPrice;
  progress.averageFillPrice = update.average_price;
  progress.status = update.status;
  progress.at = longbridge_wall_time();
  progress.message = update.message;
  progress.executionSession = child.executionSession;
  progress.route = route_of(child.executionSession);
  app::emit_longbridge_child_progress(run.progress, progress);
}

// The slot's session in place of the run's copy, when it is the same account's: a renewal stored the
// new pair there (its refresh token is the one in force), and the broker may have revoked the tokens
// the run held. Only an access token of the run's that outlasts the slot's (kept because a renewal gave
// a shorter-lived one) stays in use, until the broker refuses it.
void adopt_slot_session(Run& run) {
  auto held = read_longbridge_session();
  if (!held || !*held || (*held)->accountId != run.session.accountId) return;
  app::LongbridgeSession slot = **held;
  if (run.session.expiresAt > slot.expiresAt && !run.refused.contains(run.session.accessToken)) {
    slot.accessToken = run.session.accessToken;
    slot.expiresAt = run.session.expiresAt;
  }
  run.session = std::move(slot);
}

// A new step of the run, after one of its pauses (a child or a target's last look, and the final
// check right after the last one): its session may be renewed once again. The run's set-up and its
// first child, which follow each other without a pause, are one step.
void begin_step(Run& run) {
  run.asked_in_step = false;
  run.renewed_for_refusal = false;
  run.step_renewal_text.clear();
}

// The run's session for requests that all end within `need`. The token endpoint is asked at most once
// a step and never after it refused the grant: before an order (`before_order`) when the token would
// come within the refresh margin before the order's follow-up ends, before a snapshot only when the
// token would not last it. A renewed token is used when it lasts `need`, else the longer-lasting of the
// two; after a failed renewal the held token carries on while it lasts `need`. A token that would not
// last `need` is the text of the renewal that did not give one.
boost::asio::awaitable<std::expected<void, std::string>> keep_session_for(Run& run, Clock::duration need,
                                                                          bool before_order = false,
                                                                          std::chrono::seconds renew_for = {}) {
  adopt_slot_session(run);
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(need);
  if (run.session_over || run.asked_in_step) {
    if (longbridge_token_lasts(run.session, unix_now_seconds(), seconds)) co_return std::expected<void, std::string>{};
    co_return std::unexpected(run.session_over ? *run.session_over : run.step_renewal_text);
  }
  app::LongbridgeSession current = run.session;
  auto kept = co_await keep_longbridge_session(run.access.http, run.config, std::move(current), seconds, before_order,
                                               renew_for);
  if (!kept) co_return std::unexpected(kept.error());
  run.session = std::move(kept->session);
  if (kept->asked) {
    // The renewal may have revoked the tokens issued before it.
    run.proven_token.clear();
    run.asked_in_step = true;
    run.step_renewal_text = kept->renewal_failure.value_or(kRenewedTokenTooShort);
  }
  if (kept->renewal_failure && requires_longbridge_reauthorization(*kept->renewal_failure))
    run.session_over = kept->renewal_failure;
  co_return std::expected<void, std::string>{};
}

// The token in force in place of one the broker refused or that has run out, for requests that end
// within `need`: the slot's, when it is another one that lasts them (a renewal stored it, and the
// broker may revoke older access tokens when it issues a new one), else one renewal, once a step and
// never after a refused grant, when its token lasts them.
boost::asio::awaitable<std::expected<void, std::string>> replace_token(Run& run, std::chrono::seconds need) {
  adopt_slot_session(run);
  if (!run.refused.contains(run.session.accessToken) && longbridge_token_lasts(run.session, unix_now_seconds(), need))
    co_return std::expected<void, std::string>{};
  if (run.session_over) co_return std::unexpected(*run.session_over);
  if (run.renewed_for_refusal) co_return std::unexpected(std::string(kReauthorizationRequired));
  run.renewed_for_refusal = true;
  run.asked_in_step = true;
  run.proven_token.clear();
  constexpr std::int64_t kAlways = std::numeric_limits<std::int64_t>::max();
  auto renewed = co_await refresh_longbridge_token(run.access.http, run.config, run.session, kAlways);
  if (!renewed) {
    spdlog::warn("Longbridge session renewal for a refused or spent access token failed ({})", renewed.error());
    run.step_renewal_text = renewed.error();
    if (requires_longbridge_reauthorization(renewed.error())) run.session_over = renewed.error();
    co_return std::unexpected(renewed.error());
  }
  run.step_renewal_text = kRenewedTokenTooShort;
  if (!longbridge_token_lasts(*renewed, unix_now_seconds(), need))
    co_return std::unexpected(std::string(kRenewedTokenTooShort));
  run.session = std::move(*renewed);
  co_return std::expected<void, std::string>{};
}

// One request of the run (or the several of a snapshot), made with the run's session, all ending
// within `need` from now on. A token that has run out is not sent, and a token the broker refuses
// (401) is not sent again: either gives way to the token in force (`replace_token`), and the request
// goes out once more with it.
template <typename T>
using Request = std::function<boost::asio::awaitable<std::expected<T, std::string>>(app::LongbridgeSession)>;

template <typename T>
boost::asio::awaitable<std::expected<T, std::string>> authorized(Run& run, Request<T> request,
                                                                 std::chrono::seconds need) {
  for (int attempt = 0;; ++attempt) {
    adopt_slot_session(run);
    if (run.session.expiresAt <= unix_now_seconds() || run.refused.contains(run.session.accessToken)) {
      if (attempt > 0) co_return std::unexpected(std::string(kReauthorizationRequired));
      auto replaced = co_await replace_token(run, need);
      if (!replaced) co_return std::unexpected(replaced.error());
    }
    const std::string token = run.session.accessToken;
    auto reply = co_await request(run.session);
    if (reply) run.proven_token = token;
    if (reply || reply.error() != kReauthorizationRequired || attempt > 0) co_return reply;
    run.refused.insert(token);
    spdlog::warn("Longbridge refused the access token the run held; the run goes on with the token in force");
    if (auto replaced = co_await replace_token(run, need); !replaced) co_return std::unexpected(replaced.error());
  }
}

// An execution snapshot read with the run's session. Its quote read renews the session itself only
// when the token would not last the quote call (which the run's own renewal before the snapshot
// prevents), and the broker may then revoke the access token the run held: the run takes the slot's
// session after it, so its next request carries the token in force.
boost::asio::awaitable<std::expected<ibkr::LongbridgeExecutionSnapshot, std::string>> read_snapshot(Run& run) {
  auto snapshot = co_await authorized<ibkr::LongbridgeExecutionSnapshot>(
      run,
      [&run](app::LongbridgeSession session) {
        return read_longbridge_execution_snapshot(run.access, run.config, std::move(session), run.symbols);
      },
      kSnapshotBound);
  adopt_slot_session(run);
  co_return snapshot;
}

boost::asio::awaitable<std::expected<ibkr::LongbridgeExecutionSnapshot, std::string>> fresh_snapshot(Run& run) {
  if (auto kept = co_await keep_session_for(run, kSnapshotBound); !kept) co_return std::unexpected(kept.error());
  auto snapshot = co_await read_snapshot(run);
  co_return snapshot;
}

boost::asio::awaitable<std::expected<LongbridgeOrder, std::string>> read_order(Run& run, const std::string& order_id) {
  auto order = co_await authorized<LongbridgeOrder>(
      run,
      [&run, &order_id](app::LongbridgeSession session) {
        return fetch_longbridge_order_detail(run.access.http, run.config, std::move(session), order_id);
      },
      kHttpRequestLimit);
  co_return order;
}

boost::asio::awaitable<std::expected<void, std::string>> cancel_order(Run& run, const std::string& order_id) {
  auto cancelled = co_await authorized<void>(
      run,
      [&run, &order_id](app::LongbridgeSession session) {
        return cancel_longbridge_order(run.access.http, run.config, std::move(session), order_id);
      },
      kHttpRequestLimit);
  co_return cancelled;
}

// An answer to a submission that does not say whether the broker took the order: no answer, one that
// does not read, a 5xx (the broker failed somewhere on the way, perhaps after taking it), or an
// accepted reply without a usable order id.
bool outcome_unknown(const std::string& error) {
  const std::string_view http = kSubmissionReturnedHttp;
  const bool server_error = error.starts_with(http) && error.size() == http.size() + 3 && error[http.size()] == '5';
  return server_error || error == kSubmissionRequestFailed || error == kSubmissionResponseInvalid ||
         error == kOrderIdMissing || error == kOrderIdInvalid;
}

// Today's orders searched for the child's order by its remark, which names the child: its order id,
// none, or the failure of the reads (tried three times, a second apart).
struct Lookup {
  std::optional<std::string> order_id;
  std::string error;
};

boost::asio::awaitable<Lookup> find_child_order(Run& run, const LongbridgeOrderRequest& body) {
  Lookup lookup;
  for (int read = 0; read < kLookupReads; ++read) {
    if (read > 0) co_await run.clock().sleep_for(scaled(kReadInterval));
    auto orders = co_await authorized<std::vector<LongbridgeOrder>>(
        run,
        [&run](app::LongbridgeSession session) {
          return list_longbridge_today_orders(run.access.http, run.config, std::move(session), std::nullopt);
        },
        kHttpRequestLimit);
    if (!orders) {
      lookup.error = orders.error();
      continue;
    }
    lookup.error.clear();
    for (const auto& order : *orders) {
      if (order.remark != body.remark || order.symbol + ".US" != body.symbol) continue;
      // A working order of the child before an ended one (there is one order per client request id).
      if (!lookup.order_id || !is_terminal_longbridge_status(order.status)) lookup.order_id = order.order_id;
    }
    co_return lookup;
  }
  co_return lookup;
}

Clock::duration child_bound(const Run& run);

// The child's order placed: the broker's order id, or the stop's text. A submission whose answer does
// not say whether the broker took the order is sent once more with the same client request id after
// a lost or unreadable answer; when its outcome is still open, today's orders settle it: the child's
// order found there is the child's order like any other, and none found means none was placed. Only a
// refusal that the broker's answer states is final at once.
boost::asio::awaitable<std::expected<std::string, std::string>> submit_child(Run& run,
                                                                             const LongbridgeOrderRequest& body) {
  auto attempt = [&run, &body]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    // A token given in place of a refused one must carry the order's follow-up, as the held one had to.
    const auto need = std::chrono::ceil<std::chrono::seconds>(child_bound(run));
    auto reply = co_await authorized<Json>(
        run,
        [&run, &body](app::LongbridgeSession session) {
          return submit_longbridge_order(run.access.http, session.accessToken, run.config.apiBaseUrl, kOrderPath, body);
        },
        need);
    if (!reply) co_return std::unexpected(reply.error());
    co_return parse_longbridge_submit_reply(*reply);
  };
  auto first = co_await attempt();
  if (first || !outcome_unknown(first.error())) co_return first;
  std::string text = first.error();
  std::string unknown = kOutcomeUnknown;
  if (text == kSubmissionRequestFailed || text == kSubmissionResponseInvalid) {
    // The same body once more, so the broker sees the same client request id.
    co_await run.clock().sleep_for(scaled(kResubmitPause));
    auto second = co_await attempt();
    if (second) co_return second;
    text = second.error();
    unknown = kResubmissionUnknown;
  }
  Lookup lookup = co_await find_child_order(run, body);
  if (lookup.order_id) {
    spdlog::warn("A Longbridge order submission was answered without saying whether the order was taken ({}); today's "
                 "orders hold the child's order {}, which the run follows",
                 text, *lookup.order_id);
    co_return *lookup.order_id;
  }
  if (lookup.error.empty()) co_return std::unexpected(text + kNoOrderTaken);
  co_return std::unexpected(text + unknown + "; today's Longbridge orders could not be read: " + lookup.error);
}

// The shares a signed delta moves.
std::uint64_t shares_of(std::int64_t delta) {
  return delta > 0 ? static_cast<std::uint64_t>(delta) : 0 - static_cast<std::uint64_t>(delta);
}

// How long one child may carry the session's token, from its submission until it has settled or its
// stop has been cleaned up, on its longest way. Every request ends within its limit, every wait at its
// deadline: the submission and its one resubmission after the pause, and the reads of today's orders
// when neither answer said whether the order was taken; the reads until the fill
// deadline and the one under way at it; the cancellation; the grace after it (or, after a refused
// cancellation, the reads for an ended status), with the read under way at its end; then either the
// settle snapshots until the settle limit and the one under way at it, or a stop's cancellation and
// its reads. The run places a child only while the token lasts all of it. (A renewal tried during the
// settle delays its snapshots, but each of those is kept to its own bound, and the child has ended
// by then.)
Clock::duration child_bound(const Run& run) {
  const Clock::duration request = kHttpRequestLimit;
  const auto lookup = kLookupReads * request + (kLookupReads - 1) * scaled(kReadInterval);
  const auto submission = request + scaled(kResubmitPause) + request + lookup;
  const auto following = scaled(std::chrono::seconds(run.plan.fillTimeout)) + request;
  const auto cancelling = request;
  const auto after_cancel = scaled(kCancelGrace) + request;
  const auto settling = scaled(kSettleLimit) + Clock::duration(kSnapshotBound);
  const auto cleanup = request + kCleanupReads * request + (kCleanupReads - 1) * scaled(kReadInterval);
  return submission + following + cancelling + after_cancel + std::max(settling, cleanup);
}

// The children that `shares` of a target take, sized as the run sizes them: the most whole shares the
// single-order limit allows at the child's price from the snapshot's quote. None when no child could
// be sized (no quote, one share above the limit): the run stops when it plans that target's child.
std::uint64_t children_for(const Run& run, const std::string& symbol, const std::string& side, std::uint64_t shares,
                           const ibkr::LongbridgeExecutionSnapshot& snapshot) {
  // More children than any token could carry; it keeps the sums below far from overflowing.
  constexpr std::uint64_t kMostChildren = 100'000;
  if (shares == 0) return 0;
  const auto adapted = ibkr::adapt_longbridge_execution_snapshot(snapshot);
  auto quote = ibkr::find_fresh_quote(symbol, adapted.quotes, ibkr::QuoteSource::Longbridge);
  if (!quote) return 0;
  const double price = ibkr::child_limit_price(*quote, side, run.request.limitPriceBandPercent);
  auto most = ibkr::child_quantity_within_limit(shares, price, run.request.maxSingleOrderNotional);
  if (!most || *most == 0) return 0;
  return std::min(kMostChildren, shares / *most + (shares % *most != 0 ? 1 : 0));
}

// How long the rest of the run may carry the session's token from the submission of `child` of
// `target` on, on its longest way: the child itself; each child the target still takes after it
// (`shares_after` shares), after a pause and a snapshot; the look after a pause that finds the target
// done; the same for every target the run has still to work (its shares from the first snapshot, its
// children sized at this snapshot's prices); and the final check's snapshot.
std::chrono::seconds rest_of_run_bound(const Run& run, const ibkr::FrozenTarget& target, const std::string& phase,
                                       const ibkr::LongbridgeChildOrder& child, std::uint64_t shares_after,
                                       const ibkr::LongbridgeExecutionSnapshot& snapshot) {
  using std::chrono::ceil;
  using std::chrono::seconds;
  const seconds one_child = ceil<seconds>(child_bound(run));
  const seconds look = ceil<seconds>(scaled(seconds(run.request.childOrderIntervalSeconds))) + kSnapshotBound;
  const seconds each_child = look + one_child;
  auto children = [&each_child](std::uint64_t count) { return each_child * static_cast<std::int64_t>(count); };
  seconds rest = one_child + children(children_for(run, target.symbol, child.side, shares_after, snapshot)) + look;
  bool later = false;
  for (const std::string other_phase : {"sell", "buy"}) {
    for (const auto& other : run.plan.targets) {
      if (!later) {
        later = other_phase == phase && &other == &target;
        continue;
      }
      auto delta = ibkr::longbridge_target_step(other, run.first);
      if (!delta || (other_phase == "sell" ? *delta >= 0 : *delta <= 0)) continue;
      rest += children(children_for(run, other.symbol, other_phase, shares_of(*delta), snapshot)) + look;
    }
  }
  return rest + kSnapshotBound;
}

// How following an order ended: its last state, or the failure that stopped the following (with the
// last state read before it, if any) and whether a cancellation of the order was accepted before it.
struct Followed {
  std::optional<LongbridgeOrder> last;
  std::string error;
  bool cancel_accepted = false;
};

// The order read at once and then every second until it shows an ended status or `deadline` has
// passed: the last order read, or the failure of a read, which ends the reads.
struct Reading {
  std::optional<LongbridgeOrder> last;
  std::string error;
};

boost::asio::awaitable<Reading> read_until_ended(Run& run, const std::string& order_id, Clock::time_point deadline) {
  Reading reading;
  for (;;) {
    auto order = co_await read_order(run, order_id);
    if (!order) {
      reading.error = order.error();
      co_return reading;
    }
    const bool ended = is_terminal_longbridge_status(order->status);
    reading.last = std::move(*order);
    if (ended || run.clock().now() >= deadline) co_return reading;
    co_await run.clock().sleep_for(scaled(kReadInterval));
  }
}

boost::asio::awaitable<Followed> follow_order(Run& run, const std::string& order_id) {
  Followed followed;
  const auto fill_deadline = run.clock().now() + scaled(std::chrono::seconds(run.plan.fillTimeout));
  for (;;) {
    auto order = co_await read_order(run, order_id);
    if (!order) {
      followed.error = order.error();
      co_return followed;
    }
    const bool ended = is_terminal_longbridge_status(order->status);
    followed.last = std::move(*order);
    if (ended) co_return followed;
    if (run.clock().now() >= fill_deadline) break;
    co_await run.clock().sleep_for(scaled(kReadInterval));
  }
  auto cancelled = co_await cancel_order(run, order_id);
  // The grace after the cancellation, or after a refused one the same wait for an ended status.
  const auto grace_deadline = run.clock().now() + scaled(kCancelGrace);
  if (!cancelled) {
    // The broker refuses to cancel an order that has just ended, most often because it filled in
    // the meantime, and its detail may show the end only a read or two later: an ended order is the
    // child's last state, its fills counted as any other's.
    Reading reading = co_await read_until_ended(run, order_id, grace_deadline);
    const bool ended = reading.last && is_terminal_longbridge_status(reading.last->status);
    if (reading.last) followed.last = std::move(reading.last);
    if (ended) co_return followed;
    followed.error = cancelled.error();
    co_return followed;
  }
  followed.cancel_accepted = true;
  Reading reading = co_await read_until_ended(run, order_id, grace_deadline);
  if (reading.last) followed.last = std::move(reading.last);
  followed.error = std::move(reading.error);
  co_return followed;
}

// What a stop text adds about the child's order: that it has ended, that its cancellation was
// requested (and it may still be working until the broker carries it out), or that it may still be
// working.
std::string order_state_suffix(const std::string& order_id, bool ended, bool cancel_accepted) {
  if (ended) return "; Longbridge order " + order_id + " has ended";
  if (cancel_accepted) return "; cancellation of Longbridge order " + order_id + " was requested";
  return "; Longbridge order " + order_id + " could not be cancelled and may still be working";
}

// What the run knows of an accepted order it could not read: the child's own figures, nothing
// executed, no status of the broker's (shown as "Submitted"), and the time it was accepted.
LongbridgeOrder unread_order(const ibkr::LongbridgeChildOrder& child, const std::string& order_id,
                             const std::string& accepted_at) {
  LongbridgeOrder order;
  order.order_id = order_id;
  order.symbol = child.symbol;
  order.side = child.side;
  order.quantity = static_cast<double>(child.quantity);
  order.price = child.limitPrice;
  order.submitted_at = accepted_at;
  order.updated_at = accepted_at;
  return order;
}

// A stop that found the child's order not ended: cancel it (unless a cancellation was accepted
// already), read it again a bounded number of times until it has ended, and name it in the stop text.
// The order joins the results whatever the reads gave: its last state read, during the following
// (`last`) or here, else what the run knows of it (`accepted_at`: when it was accepted, in Unix seconds).
boost::asio::awaitable<std::string> leave_no_working_order(Run& run, const ibkr::LongbridgeChildOrder& child,
                                                           std::uint64_t sequence, const std::string& order_id,
                                                           const Followed& followed, std::string accepted_at) {
  bool cancel_accepted = followed.cancel_accepted;
  if (!cancel_accepted) {
    auto cancelled = co_await cancel_order(run, order_id);
    cancel_accepted = cancelled.has_value();
  }
  std::optional<LongbridgeOrder> last = followed.last;
  for (int read = 0; read < kCleanupReads; ++read) {
    if (read > 0) co_await run.clock().sleep_for(scaled(kReadInterval));
    auto order = co_await read_order(run, order_id);
    if (order) last = std::move(*order);
    if (last && is_terminal_longbridge_status(last->status)) break;
  }
  auto& results = child.side == "sell" ? run.sells : run.buys;
  const LongbridgeOrder known = last ? *last : unread_order(child, order_id, accepted_at);
  results.push_back(build_longbridge_child_result(child, sequence, known));
  const bool ended = last && is_terminal_longbridge_status(last->status);
  co_return followed.error + order_state_suffix(order_id, ended, cancel_accepted);
}

// One target's children until it is done; a stop when the run must end. `plan_shares` is what the run's
// first snapshot left to trade for the target: however the positions move meanwhile (another client
// trading the account), the target's children never add up to more; the final comparison judges
// what is left.
boost::asio::awaitable<std::optional<Stop>> run_target(Run& run, const ibkr::FrozenTarget& target,
                                                       const std::string& phase, std::uint64_t plan_shares) {
  const bool sells = phase == "sell";
  std::uint64_t traded = 0;  // shares this run's children of the target have executed
  for (std::uint64_t child_number = 1;; ++child_number) {
    if (run.submitted > 0) {
      co_await run.clock().sleep_for(scaled(std::chrono::seconds(run.request.childOrderIntervalSeconds)));
      begin_step(run);
    }
    auto snapshot = co_await fresh_snapshot(run);
    if (!snapshot) co_return Stop{snapshot.error(), true};
    auto start = ibkr::longbridge_target_step(target, *snapshot);
    if (!start) co_return Stop{start.error(), true};
    auto planned = ibkr::plan_longbridge_child(run.request, run.plan, target, *snapshot, child_number);
    if (!planned) co_return Stop{planned.error(), true};
    if (!*planned || traded >= plan_shares) {
      run.last_look = std::move(*snapshot);
      co_return std::nullopt;
    }
    ibkr::LongbridgeChildOrder child = **planned;
    if (child.side != phase) co_return Stop{"A Longbridge target reversed direction after broker positions changed"};
    child.quantity = std::min(child.quantity, plan_shares - traded);
    const std::uint64_t sequence = run.submitted + 1;
    auto body = build_longbridge_order(run.plan.intentId, child);
    if (!body) co_return Stop{body.error()};
    // No order the run could not follow to its end with the token it holds and, once the session can no
    // longer be renewed, none that the token could not carry to the run's end: a run stopped before an
    // order leaves the account as that order found it, not halfway through the plan.
    const std::uint64_t to_trade = std::min(plan_shares - traded, shares_of(*start));
    const std::uint64_t left = to_trade > child.quantity ? to_trade - child.quantity : 0;
    const std::chrono::seconds rest = rest_of_run_bound(run, target, phase, child, left, *snapshot);
    // Before the run's first order a token that could not carry the whole run is renewed at once, so
    // that a refused grant is found before the run trades rather than halfway through the plan.
    const std::chrono::seconds renew_for = run.submitted == 0 ? rest : std::chrono::seconds{};
    if (auto kept = co_await keep_session_for(run, child_bound(run), true, renew_for); !kept)
      co_return Stop{kept.error(), true};
    if (run.session_over && !longbridge_token_lasts(run.session, unix_now_seconds(), rest))
      co_return Stop{*run.session_over, true};
    run.last_look.reset();
    auto order_id = co_await submit_child(run, *body);
    if (!order_id) co_return Stop{order_id.error()};
    const std::string accepted_at = std::to_string(
        std::chrono::floor<std::chrono::seconds>(longbridge_wall_time()).time_since_epoch().count());
    run.submitted += 1;
    emit_progress(run, child, sequence, ChildUpdate{*order_id, "Submitted", std::nullopt, 0, 0});

    Followed followed = co_await follow_order(run, *order_id);
    if (!followed.error.empty()) {
      std::string message = co_await leave_no_working_order(run, child, sequence, *order_id, followed, accepted_at);
      co_return Stop{std::move(message)};
    }
    const LongbridgeOrder& last = *followed.last;
    const bool complete = last.status == "FilledStatus" &&
                          last.executed_quantity + std::numeric_limits<double>::epsilon() >=
                              static_cast<double>(child.quantity);
    emit_progress(run, child, sequence,
                  ChildUpdate{last.order_id, ibkr::map_order_status(last.status),
                              last.msg.empty() ? std::nullopt : std::optional<std::string>(last.msg),
                              last.executed_quantity, last.executed_price});
    (sells ? run.sells : run.buys).push_back(build_longbridge_child_result(child, sequence, last));
    if (!complete) {
      std::string message = sells ? kSellIncomplete : kBuyIncomplete;
      // An order still working after the grace (waiting to cancel) is named as every stop names it.
      if (!is_terminal_longbridge_status(last.status))
        message += order_state_suffix(*order_id, false, followed.cancel_accepted);
      co_return Stop{std::move(message)};
    }

    // Settle: the positions must show the fill before the next child is planned.
    const double executed = std::round(last.executed_quantity);
    traded += static_cast<std::uint64_t>(std::max(executed, 0.0));
    const double start_magnitude = std::fabs(static_cast<double>(*start));
    const double expected_remaining = executed >= start_magnitude ? 0 : start_magnitude - executed;
    const auto settle_deadline = run.clock().now() + scaled(kSettleLimit);
    for (;;) {
      auto settled = co_await fresh_snapshot(run);
      if (!settled) co_return Stop{settled.error()};
      auto delta = ibkr::longbridge_target_step(target, *settled);
      if (!delta) co_return Stop{delta.error()};
      if (std::fabs(static_cast<double>(*delta)) <= expected_remaining) break;
      if (run.clock().now() >= settle_deadline)
        co_return Stop{"Longbridge position for " + target.symbol +
                       " did not reflect the filled order; remaining orders were stopped"};
      co_await run.clock().sleep_for(scaled(kReadInterval));
    }
  }
}

boost::asio::awaitable<std::optional<Stop>> run_phases(Run& run) {
  for (const std::string phase : {"sell", "buy"}) {
    for (const auto& target : run.plan.targets) {
      auto delta = ibkr::longbridge_target_step(target, run.first);
      if (!delta) co_return Stop{delta.error(), true};
      if (phase == "sell" ? *delta >= 0 : *delta <= 0) continue;
      auto stop = co_await run_target(run, target, phase, shares_of(*delta));
      if (stop) co_return stop;
    }
  }
  co_return std::nullopt;
}

// The final check's snapshot. When the token would not last it and could not be renewed, the last
// look stands for it: it was read after every order of the run had ended, and the run places nothing
// more, so a failed renewal does not fail a run whose orders all filled.
boost::asio::awaitable<std::expected<ibkr::LongbridgeExecutionSnapshot, std::string>> final_snapshot(Run& run) {
  auto kept = co_await keep_session_for(run, kSnapshotBound);
  if (!kept && run.last_look) {
    spdlog::warn("The final check of a Longbridge run compares the last look at the account, read after its last "
                 "order ended: the token would not last another read ({})",
                 kept.error());
    co_return *run.last_look;
  }
  if (!kept) co_return std::unexpected(kept.error());
  auto snapshot = co_await read_snapshot(run);
  co_return snapshot;
}

// The run's access token back in the slot when it outlasts the slot's (a renewal gave a shorter-lived
// one and the run went on with the one it held) and the broker answered it after that renewal: the
// next command finds the token the run had, not the shorter one.
void keep_run_token(const Run& run) {
  auto held = read_longbridge_session();
  if (!held || !*held) return;
  const app::LongbridgeSession& slot = **held;
  if (slot.accountId != run.session.accountId || slot.refreshToken != run.session.refreshToken) return;
  if (run.session.accessToken == slot.accessToken || run.session.expiresAt <= slot.expiresAt) return;
  if (run.refused.contains(run.session.accessToken) || run.proven_token != run.session.accessToken) return;
  if (auto stored = store_longbridge_session(run.session); !stored)
    spdlog::warn("The Longbridge session could not keep the run's access token: {}", stored.error());
}

// The run after its set-up has read the session: an error text while no order has been accepted,
// else the result.
boost::asio::awaitable<std::expected<records::LongbridgeExecutionResult, std::string>> carry_out(Run& run) {
  if (auto kept = co_await keep_session_for(run, kSnapshotBound); !kept) co_return std::unexpected(kept.error());
  auto symbols = ibkr::verify_longbridge_request(run.request, run.keys);
  if (!symbols) co_return std::unexpected(symbols.error());
  run.symbols = std::move(*symbols);
  auto first = co_await read_snapshot(run);
  if (!first) co_return std::unexpected(first.error());
  run.first = std::move(*first);
  auto plan = ibkr::prepare_longbridge_plan(run.request, run.first, run.keys);
  if (!plan) co_return std::unexpected(plan.error());
  run.plan = std::move(*plan);
  auto started = format_longbridge_snapshot_time();
  if (!started) co_return std::unexpected(started.error());
  run.started_at = *started;

  auto failed = [&run](std::string message) {
    return build_longbridge_execution_result(run.plan, "failed", std::move(message), std::move(run.sells),
                                             std::move(run.buys), run.started_at);
  };
  std::optional<Stop> stop = co_await run_phases(run);
  if (!stop) {
    // Right after the last target's last look: the same step.
    auto last = co_await final_snapshot(run);
    if (!last) {
      stop = Stop{last.error(), true};
    } else {
      for (const auto& target : run.plan.targets) {
        auto delta = ibkr::longbridge_target_step(target, *last);
        if (!delta) {
          stop = Stop{delta.error(), true};
          break;
        }
        if (*delta != 0) {
          stop = Stop{"Longbridge positions do not match the frozen execution targets"};
          break;
        }
      }
    }
  }
  if (!stop)
    co_return build_longbridge_execution_result(run.plan, "filled", "Live Longbridge rebalance completed",
                                                std::move(run.sells), std::move(run.buys), run.started_at);
  // Once an order was accepted, the page must hear of it in a result, never as a plain error.
  if (stop->run_error && run.submitted == 0) co_return std::unexpected(stop->message);
  co_return failed(std::move(stop->message));
}


}  // namespace

records::LongbridgeChildOrderResult build_longbridge_child_result(const ibkr::LongbridgeChildOrder& child,
                                                                  std::uint64_t sequence, const LongbridgeOrder& order) {
  records::LongbridgeChildOrderResult result;
  result.childId = child.childId;
  result.sequence = sequence;
  result.orderId = order.order_id;
  result.symbol = order.symbol;
  result.side = order.side;
  result.requestedQuantity = static_cast<double>(child.quantity);
  result.filledQuantity = order.executed_quantity;
  result.orderType = "LMT";
  result.limitPrice = child.limitPrice;
  result.averageFillPrice = order.executed_price;
  result.status = ibkr::map_order_status(order.status);
  result.submittedAt = format_longbridge_time(order.submitted_at);
  result.completedAt = format_longbridge_time(order.updated_at);
  if (!order.msg.empty()) result.message = order.msg;
  result.executionSession = child.executionSession;
  result.route = route_of(child.executionSession);
  return result;
}

records::LongbridgeExecutionResult build_longbridge_execution_result(
    const ibkr::LongbridgeExecutionPlan& plan, std::string status, std::string message,
    std::vector<records::LongbridgeChildOrderResult> sells, std::vector<records::LongbridgeChildOrderResult> buys,
    records::Instant started_at) {
  records::LongbridgeExecutionResult result;
  result.intentId = plan.intentId;
  result.localAccountHash = plan.localAccountHash;
  result.accountEnvironment = "live";
  result.status = std::move(status);
  result.message = std::move(message);
  result.sellOrders = std::move(sells);
  result.buyOrders = std::move(buys);
  result.startedAt = started_at;
  result.completedAt = longbridge_wall_time();
  result.executionSession = plan.executionSession;
  return result;
}

boost::asio::awaitable<std::expected<records::LongbridgeExecutionResult, std::string>> execute_longbridge_rebalance(
    const BrokerAccess& access, ibkr::TrustedSigningKeys keys, records::IbkrExecutionRequest request,
    app::ProgressChannel progress) {
  auto config = build_longbridge_auth_config();
  if (!config) co_return std::unexpected(config.error());
  auto held = read_longbridge_session();
  if (!held) co_return std::unexpected(held.error());
  if (!*held) co_return std::unexpected(std::string("Longbridge OAuth authorization is required"));
  Run run{access, keys, request, progress, *config, **held};
  auto outcome = co_await carry_out(run);
  keep_run_token(run);
  co_return outcome;
}

#ifdef KESTROVA_TEST_OVERRIDES
void test_hooks::set_rebalance_wait_divisor(int divisor) { wait_divisor = std::max(1, divisor); }
#endif

}  // namespace kestrova::longbridge
