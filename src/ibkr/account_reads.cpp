/*
 * Reads account values, positions, open orders and portfolio valuations from the gateway's message
 * streams into plain tables and records. Each read sends its request, fixes a deadline on the
 * steady clock and filters messages by account, building its result in local variables that reach
 * the caller only after the end marker. Three reads share collect_stream and supply a handler that
 * judges one decoded item at a time; the open-order read has its own loop over next_order_item.
 * The portfolio read is meant to follow the positions read, since it fills market values into
 * records that already exist.
 */
#include "ibkr/account_reads.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <thread>
#include <variant>

#include "ibkr/order_followup.h"
#include "tws/requests/accounts.h"
#include "tws/requests/order_requests.h"

namespace kestrova::ibkr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An absolute limit on the size of a quantity: 0 or a rounding residue of 1e-17 is no position,
// while 0.0001 of a share is one.
constexpr double kEpsilon = 2.220446049250313e-16;

enum class Step { Continue, Finish };

// What an item handler answers: go on, the read is complete, or the read failed with a text
// (already behind the read's stream-failure prefix or the read's own text).
struct Outcome {
  // The defaults make an empty Outcome mean go on, which is what go_on returns.
  Step step = Step::Continue;
  std::optional<std::string> failure;
  static Outcome go_on() { return {}; }
  static Outcome finish() { return {Step::Finish, std::nullopt}; }
  static Outcome fail(std::string text) { return {Step::Finish, std::move(text)}; }
};

// The stream-collection rule: 15 s from the request; warnings ignored; a message of another kind
// skipped; errors and undecodable messages fail the read behind `failure_prefix`; the report that
// no further message will come, before the end marker, leaves the read waiting out its deadline.
// However it ends, the stream is cancelled once.
template <class Item, class OnItem>
std::expected<void, std::string> collect_stream(tws::TypedSubscription<Item>& stream, Clock::time_point deadline,
                                                std::string_view failure_prefix, OnItem on_item) {
  // A destructor does the cancelling, so the time-out, failure and finish returns below all pass
  // through it. Callers must not cancel again.
  struct CancelOnExit {
    tws::TypedSubscription<Item>& stream;
    ~CancelOnExit() { stream.cancel_subscription(); }
  } cancel{stream};
  bool nothing_more = false;
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(std::string(kGatewayTimeout));
    // Sleeping out the rest and looping leads to the time-out return above, so a stream that dries
    // up is never mistaken for a complete one.
    if (nothing_more) {
      std::this_thread::sleep_for(left);
      continue;
    }
    auto delivered = stream.subscription_next(left);
    // The 5 ms margin tells the two cases apart. With 15 s allowed, an empty answer at 3 s means a
    // closed channel, and the remaining 12 s are slept; one at 14.997 s counts as the wait running
    // out, and the loop simply checks the time again.
    if (!delivered) {
      // Nothing in time goes back to the deadline check; a closed channel answers at once and can
      // bring nothing more.
      if (Clock::now() + 5ms < deadline) nothing_more = true;
      continue;
    }
    if (delivered->as_notice()) continue;
    if (const auto* error = delivered->as_error()) {
      if (error->template is<tws::TwsError::EndOfStream>()) {
        nothing_more = true;
        continue;
      }
      return std::unexpected(std::string(failure_prefix) + error->display());
    }
    // Notices and errors are ruled out above, so the response pointer can be dereferenced here.
    auto decoded = stream.decode(*delivered->as_response());
    if (!decoded) {
      const tws::TwsError& error = decoded.error();
      if (error.template is<tws::TwsError::UnexpectedResponse>()) continue;
      if (error.template is<tws::TwsError::EndOfStream>()) {
        nothing_more = true;
        continue;
      }
      return std::unexpected(std::string(failure_prefix) + error.display());
    }
    // The failure is tested before the step, because a failed outcome also carries Finish and
    // would otherwise pass for success.
    Outcome outcome = on_item(*decoded);
    if (outcome.failure) return std::unexpected(std::move(*outcome.failure));
    if (outcome.step == Step::Finish) return {};
  }
}

// A finite decimal number making up the whole text.
std::optional<double> parse_number(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Each test refuses something different: ec an empty text or an overflow such as 1e999, ptr a
  // leftover as in "1,234" where parsing stops at the comma, and isfinite the words inf and nan,
  // which from_chars accepts.
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Changes only a to z and leaves other bytes alone, whatever the locale, so both sides of the
// symbol match are folded alike.
std::string upper_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string trim_ascii(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  // An empty or all-blank text ends here; past this line a last non-blank character must exist.
  // For "  AB " first is 2 and last is 3, giving two characters.
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// The decoder names the fields it could not read; callers ask here before they trust the number
// stored in such a field.
bool listed(const std::vector<std::string>& fields, std::string_view name) {
  return std::find(fields.begin(), fields.end(), name) != fields.end();
}

// The account figures that the portfolio stream carries besides the ledger (numbers in the base
// currency before US dollars before no currency; texts in any currency).
const std::set<std::string, std::less<>> kFigureNumbers = {"AvailableFunds", "BuyingPower",    "InitMarginReq",
                                                           "MaintMarginReq", "ExcessLiquidity", "Cushion"};
const std::set<std::string, std::less<>> kFigureTexts = {"AccountType", "DayTradesRemaining"};

// A higher rank replaces a lower one, and 0 means that the figure is ignored in this currency.
int currency_rank(std::string_view currency) {
  if (currency == "BASE") return 3;
  if (currency == "USD") return 2;
  if (currency.empty()) return 1;
  return 0;
}

// The key is the trimmed, upper-case symbol. The list is sorted by it, which the binary search in
// read_ibkr_portfolio_values relies on.
struct Valuation {
  std::string key;
  double price = 0;
  double value = 0;
};

}  // namespace

double account_value(const AccountValueTable& table, std::string_view tag) {
  const auto found = table.find(std::string(tag));
  if (found == table.end()) return 0;
  // Text that is present but unreadable becomes NaN, so ordered comparisons with it are false;
  // callers must test for it before they compare.
  return parse_number(found->second).value_or(std::numeric_limits<double>::quiet_NaN());
}

std::string account_text(const AccountValueTable& table, std::string_view tag) {
  const auto found = table.find(std::string(tag));
  return found == table.end() ? std::string() : found->second;
}

std::expected<AccountValueTable, std::string> read_ibkr_account_values(tws::TwsApiClient& client,
                                                                       const std::string& account) {
  auto stream = tws::tws_account_updates_multi(client, account, std::nullopt);
  if (!stream) return std::unexpected("IBKR account values request failed: " + stream.error().display());
  // The clock starts once the request has been sent, so the time spent sending is not taken from
  // the 15 s.
  const auto deadline = Clock::now() + kStreamDeadline;
  AccountValueTable table;
  // Tags whose stored value came from a BASE entry; a later USD entry may not overwrite these.
  std::set<std::string> from_base;
  bool ended = false;
  auto collected = collect_stream(*stream, deadline, "IBKR account values stream failed: ",
                                  [&](const tws::AccountMultiUpdate& update) -> Outcome {
    if (std::holds_alternative<tws::AccountMultiUpdate::End>(update.value)) {
      ended = true;
      return Outcome::finish();
    }
    const auto& item = std::get<tws::AccountMultiValueEntry>(update.value);
    if (item.account != account || (item.currency != "BASE" && item.currency != "USD")) return Outcome::go_on();
    std::string_view key = item.key;
    // The prefix is 8 characters long, so "$LEDGER-CashBalance" and "CashBalance" are handled as
    // the same key.
    if (key.size() >= 8 && key.starts_with("$LEDGER-")) key.remove_prefix(8);
    std::string tag;
    if (key == "CashBalance") {
      // CashBalance is a stand-by for the total: it counts only while no total is stored, whereas
      // TotalCashBalance below may replace what is there.
      if (table.contains("TotalCashValue")) return Outcome::go_on();
      tag = "TotalCashValue";
    } else if (key == "AccruedCash") {
      tag = "AccruedCash";
    } else if (key == "TotalCashBalance") {
      tag = "TotalCashValue";
    } else if (key == "StockMarketValue") {
      tag = "GrossPositionValue";
    } else if (key == "NetLiquidationByCurrency") {
      tag = "NetLiquidation";
    } else {
      return Outcome::go_on();
    }
    // The result does not depend on arrival order. A net liquidation of USD 900 followed by BASE
    // 1000 is overwritten; if BASE 1000 comes first, the USD entry is dropped. Both leave 1000.
    if (item.currency == "BASE") {
      from_base.insert(tag);
    } else if (from_base.contains(tag)) {
      return Outcome::go_on();
    }
    table[tag] = item.value;
    return Outcome::go_on();
  });
  if (!collected) return std::unexpected(collected.error());
  // The stream is already cancelled at this point. The pause lies outside the deadline, so a read
  // that ends late can last slightly longer than 15 s.
  if (ended) std::this_thread::sleep_for(100ms);
  std::string missing;
  for (const char* tag : {"NetLiquidation", "TotalCashValue"}) {
    // Only presence is checked: a required tag with unreadable text passes and shows up later as
    // NaN from account_value. AccruedCash and GrossPositionValue may be absent, which
    // account_value reports as 0.
    if (table.contains(tag)) continue;
    if (!missing.empty()) missing += ", ";
    missing += tag;
  }
  if (!missing.empty()) return std::unexpected("IBKR account values are incomplete; missing " + missing);
  return table;
}

std::expected<std::vector<HeldPosition>, std::string> read_ibkr_positions(tws::TwsApiClient& client,
                                                                          const std::string& account) {
  auto stream = tws::tws_positions_multi(client, account, std::nullopt);
  if (!stream) return std::unexpected("IBKR positions request failed: " + stream.error().display());
  const auto deadline = Clock::now() + kStreamDeadline;
  std::vector<HeldPosition> positions;
  auto collected = collect_stream(*stream, deadline, "IBKR positions stream failed: ",
                                  [&](const tws::PositionMultiUpdate& update) -> Outcome {
    if (std::holds_alternative<tws::PositionMultiUpdate::End>(update.value)) return Outcome::finish();
    const auto& item = std::get<tws::PositionMultiEntry>(update.value);
    // Filtered before the quantity is checked, so an unreadable position of another account does
    // not fail this read.
    if (item.account != account) return Outcome::go_on();
    // A quantity that does not read would count as no position: the read fails instead.
    if (listed(item.unreadable_fields, "position"))
      return Outcome::fail("IBKR positions stream failed: the position of " + item.contract.symbol + " is not a number");
    // The absolute value keeps short positions, and the negated comparison also drops NaN, which
    // "<=" would let through.
    if (!(std::fabs(item.position) > kEpsilon)) return Outcome::go_on();
    HeldPosition held;
    held.position.symbol = item.contract.symbol;
    held.position.quantity = item.position;
    held.position.averageCost = item.average_cost;
    held.position.securityType = tws::security_type_name(item.contract.sec_type);
    held.currency = item.contract.currency;
    positions.push_back(std::move(held));
    return Outcome::go_on();
  });
  if (!collected) return std::unexpected(collected.error());
  // Stable, so a stock and an option on the same symbol stay in the order in which they arrived.
  // Entries are not merged.
  std::stable_sort(positions.begin(), positions.end(), [](const HeldPosition& a, const HeldPosition& b) {
    return a.position.symbol < b.position.symbol;
  });
  return positions;
}

std::expected<std::vector<records::IbkrOpenOrder>, std::string> read_ibkr_open_orders(tws::TwsApiClient& client,
                                                                                     const std::string& account) {
  auto stream = tws::tws_all_open_orders(client);
  if (!stream) return std::unexpected("IBKR open-order request failed: " + stream.error().display());
  const auto deadline = Clock::now() + kStreamDeadline;
  // Declared after the stream and so destroyed before it: the subscription is dropped on every
  // return while the stream still exists.
  struct DropOnExit {
    tws::TypedSubscription<tws::OrdersItem>& stream;
    ~DropOnExit() { drop_tws_subscription(stream); }
  } drop{*stream};
  std::vector<records::IbkrOpenOrder> orders;
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(std::string(kGatewayTimeout));
    auto read = next_order_item(*stream, left);
    if (std::holds_alternative<tws::StreamEnd>(read)) {
      // Only a stream that reports its end completes the list. An end noticed at or after the
      // deadline still counts as a time-out.
      if (stream->ended()) {
        if (Clock::now() >= deadline) return std::unexpected(std::string(kGatewayTimeout));
        break;
      }
      // The budget ran out, or the channel closed without an end: nothing more can come in time.
      const auto rest = deadline - Clock::now();
      if (rest > Clock::duration::zero()) std::this_thread::sleep_for(rest);
      return std::unexpected(std::string(kGatewayTimeout));
    }
    if (std::holds_alternative<tws::Notice>(read)) continue;
    if (const auto* error = std::get_if<tws::TwsError>(&read))
      return std::unexpected("IBKR open-order stream failed: " + error->display());
    const auto& item = std::get<tws::OrdersItem>(read);
    const auto* data = std::get_if<tws::TwsOrderData>(&item.value);
    if (data == nullptr) continue;  // order statuses and the like
    // An order that names no account is kept, since it cannot be ruled out as belonging to this
    // one.
    if (!data->order.account.empty() && data->order.account != account) continue;
    // Compares positions in the enumeration, so the statuses declared up to Submitted count as
    // open. Reordering OrderStatusKind would change which orders are listed.
    if (static_cast<int>(data->order_state.status) > static_cast<int>(tws::OrderStatusKind::Submitted)) continue;
    // Comes after the filters, so only an order that would be listed can fail the read through its
    // quantity.
    if (listed(data->unreadable_fields, "total_quantity")) {
      return std::unexpected("IBKR open-order stream failed: the quantity of order " + std::to_string(data->order_id) +
                             " is not a number");
    }
    records::IbkrOpenOrder order;
    order.orderId = data->order_id;
    order.symbol = data->contract.symbol;
    // Every action other than BUY is recorded as a sale.
    order.side = data->order.action == tws::OrderAction::BUY ? "buy" : "sell";
    order.quantity = data->order.total_quantity;
    const auto& limit = data->order.lmt_price;
    // The largest double is how the TWS API marks an unset price. That mark, a missing price and
    // NaN all become 0.0, so 0 here means no limit price rather than a limit of zero.
    order.limitPrice = limit && *limit < std::numeric_limits<double>::max() ? *limit : 0.0;
    order.status = std::string(tws::order_status_kind_name(data->order_state.status));
    order.orderRef = data->order.order_ref;
    orders.push_back(std::move(order));
  }
  std::stable_sort(orders.begin(), orders.end(),
                   [](const records::IbkrOpenOrder& a, const records::IbkrOpenOrder& b) { return a.orderId < b.orderId; });
  return orders;
}

std::expected<void, std::string> read_ibkr_portfolio_values(tws::TwsApiClient& client, const std::string& account,
                                                            std::vector<records::IbkrPosition>& positions,
                                                            records::Instant as_of, AccountValueTable* figures) {
  auto stream = tws::tws_account_updates(client, account);
  if (!stream) return std::unexpected("IBKR portfolio valuation request failed: " + stream.error().display());
  const auto deadline = Clock::now() + kStreamDeadline;
  // Valuations and figures are gathered aside first, so a failed or timed-out stream leaves
  // positions and figures as the caller passed them.
  std::vector<Valuation> valuations;
  AccountValueTable found_figures;
  std::map<std::string, int> figure_rank;
  bool ended = false;
  auto collected = collect_stream(*stream, deadline, "IBKR portfolio valuation stream failed: ",
                                  [&](const tws::AccountUpdate& update) -> Outcome {
    if (std::holds_alternative<tws::AccountUpdate::End>(update.value)) {
      ended = true;
      return Outcome::finish();
    }
    if (const auto* value = std::get_if<tws::AccountValueEntry>(&update.value)) {
      // An entry without an account is accepted; only one that names a different account is
      // skipped.
      if (value->account && *value->account != account) return Outcome::go_on();
      const bool number = kFigureNumbers.contains(value->key);
      if (!number && !kFigureTexts.contains(value->key)) return Outcome::go_on();
      // The texts share rank 1 whatever their currency, so the latest one received is kept.
      const int rank = number ? currency_rank(value->currency) : 1;
      if (rank == 0) return Outcome::go_on();
      // A new key starts at 0, so its first usable figure is taken. For example, BuyingPower in
      // USD (2) is not displaced by one without currency (1), but is by BASE (3). Equal ranks
      // replace, so an update in the same currency wins.
      auto& kept = figure_rank[value->key];
      if (rank < kept) return Outcome::go_on();
      kept = rank;
      found_figures[value->key] = value->value;
      return Outcome::go_on();
    }
    const auto* item = std::get_if<tws::PortfolioValueEntry>(&update.value);
    if (item == nullptr) return Outcome::go_on();
    if (item->contract.sec_type.kind() != tws::SecurityType::Kind::STK) return Outcome::go_on();
    if (item->account && *item->account != account) return Outcome::go_on();
    // Here an unreadable quantity only costs the position its valuation, so the entry is skipped
    // instead of failing the read.
    if (listed(item->unreadable_fields, "position") || !(std::fabs(item->position) > kEpsilon)) return Outcome::go_on();
    // The price must be above zero, but the value only has to be finite, because a short position
    // is worth a negative amount.
    if (!std::isfinite(item->market_price) || !(item->market_price > 0) || !std::isfinite(item->market_value))
      return Outcome::go_on();
    valuations.push_back(Valuation{upper_ascii(trim_ascii(item->contract.symbol)), item->market_price, item->market_value});
    return Outcome::go_on();
  });
  if (!collected) return std::unexpected(collected.error());
  if (ended) std::this_thread::sleep_for(100ms);
  // Must be stable: std::unique keeps the first of equal keys, which is the first received only if
  // sorting preserved arrival order.
  std::stable_sort(valuations.begin(), valuations.end(),
                   [](const Valuation& a, const Valuation& b) { return a.key < b.key; });
  // The first report of a symbol wins.
  valuations.erase(std::unique(valuations.begin(), valuations.end(),
                               [](const Valuation& a, const Valuation& b) { return a.key == b.key; }),
                   valuations.end());
  for (auto& position : positions) {
    // The records are of stocks: an option or a future on the same symbol is not worth the shares.
    if (position.securityType != "STK") continue;
    const std::string key = upper_ascii(position.symbol);
    auto found = std::lower_bound(valuations.begin(), valuations.end(), key,
                                  [](const Valuation& v, const std::string& k) { return v.key < k; });
    // The search returns the first key not below the wanted one, which may be another symbol:
    // among AAPL and MSFT, IBM lands on MSFT. Such a position keeps the market fields it came
    // with.
    if (found == valuations.end() || found->key != key) continue;
    position.marketPrice = found->price;
    position.marketValue = found->value;
    // The time is the one the caller passed in, shared by all positions valued in this call, not a
    // time read from the stream.
    position.marketValueAsOf = as_of;
    position.marketValueSource = "ibkr_portfolio";
  }
  // Replaces the caller's whole table, so figures from an earlier read do not linger; it ends up
  // empty if the stream carried none.
  if (figures) *figures = std::move(found_figures);
  return {};
}

}  // namespace kestrova::ibkr
