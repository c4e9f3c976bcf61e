/*
 * Reads account values, positions and open orders one after another over the caller's connection,
 * each through with_attempts, then adds the server time, quotes and market clock. The `client`
 * reference is the state these steps share: a retry shuts the connection down and puts a new one
 * in its place, so later reads must go through the reference and not through a saved pointer. The
 * first read that finally fails ends the snapshot, and nothing partial is returned.
 */
#include "ibkr/execution_snapshot.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "ibkr/execution_settings.h"
#include "ibkr/market_calendar.h"
#include "ibkr/quotes.h"
#include "tws/requests/accounts.h"

namespace kestrova::ibkr {
namespace {

using namespace std::chrono_literals;

// The account values as the execution needs them: both required figures must read as numbers.
std::expected<AccountValueTable, std::string> read_execution_account_values(tws::TwsApiClient& client,
                                                                            const std::string& account) {
  auto table = read_ibkr_account_values(client, account);
  if (!table) return table;
  std::string unreadable;
  // Both tags are examined before failing, so a single message can quote the raw text of both
  // figures.
  for (const char* tag : {"NetLiquidation", "TotalCashValue"}) {
    if (std::isfinite(account_value(*table, tag))) continue;
    if (!unreadable.empty()) unreadable += ", ";
    unreadable += std::string(tag) + " \"" + table->at(tag) + "\"";
  }
  if (!unreadable.empty()) return std::unexpected("IBKR account values are not numbers: " + unreadable);
  return table;
}

// One read with its three attempts and the same-client reconnects between them.
template <typename Read>
auto with_attempts(std::unique_ptr<tws::TwsApiClient>& client, const SameClientTarget& target,
                   const std::string& account_id, const std::string& name, Read read)
    -> std::expected<typename decltype(read(*client))::value_type, std::string> {
  // Keeps the error of each failed attempt, so that the final text tells the whole course, as in
  // "attempt 1: a; attempt 2: b; attempt 3: c".
  std::vector<std::string> attempts;
  auto joined = [&attempts] {
    std::string text;
    for (const auto& entry : attempts) text += (text.empty() ? "" : "; ") + entry;
    return text;
  };
  // The loop has three exits: a good read, the third failed read, or a failed reconnect. At most
  // two reconnects can therefore happen per read.
  for (int attempt = 1;; ++attempt) {
    auto result = read(*client);
    if (result) return std::move(*result);
    attempts.push_back("attempt " + std::to_string(attempt) + ": " + result.error());
    if (attempt == 3) {
      return std::unexpected("IBKR execution snapshot " + name + " failed after 3 attempts: " + joined());
    }
    // The old connection goes down before the new one is made, because TWS refuses a client id
    // that is still in use; the wait comes between the two.
    client->call_bus_shutdown();
    std::this_thread::sleep_for(follow_up_wait(1s));
    auto fresh = reconnect_ibkr_same_client(target, account_id);
    if (!fresh) {
      // A failed reconnect ends the read at once, even with attempts left. `client` then still
      // holds the connection that was shut down, since it is replaced only after a success.
      return std::unexpected("IBKR execution snapshot " + name + " failed and same-client reconnect failed: " +
                             fresh.error() + "; read errors: " + joined());
    }
    client = std::move(*fresh);
  }
}

}  // namespace

std::expected<IbkrExecutionSnapshot, std::string> read_ibkr_execution_snapshot(
    std::unique_ptr<tws::TwsApiClient>& client, const SameClientTarget& target, const std::string& account_id,
    const std::vector<std::string>& symbols, records::TradingSession session) {
  // The values are read first but stored last; until then they stay in `values`, outside the
  // snapshot.
  auto values = with_attempts(client, target, account_id, "account values",
                              [&](tws::TwsApiClient& c) { return read_execution_account_values(c, account_id); });
  if (!values) return std::unexpected(values.error());
  auto held = with_attempts(client, target, account_id, "positions",
                            [&](tws::TwsApiClient& c) { return read_ibkr_positions(c, account_id); });
  if (!held) return std::unexpected(held.error());
  auto orders = with_attempts(client, target, account_id, "open orders",
                              [&](tws::TwsApiClient& c) { return read_ibkr_open_orders(c, account_id); });
  if (!orders) return std::unexpected(orders.error());

  IbkrExecutionSnapshot snapshot;
  // One pass splits the positions and keeps their relative order in both lists, so the order of
  // the read carries over.
  for (auto& entry : *held) {
    if (entry.is_stock()) {
      snapshot.positions.push_back(std::move(entry.position));
    } else {
      snapshot.otherPositions.push_back(std::move(entry));
    }
  }
  snapshot.openOrders = std::move(*orders);
  // A missing server time is not fatal: the local clock stands in. This must be settled before the
  // quotes and the market clock, which both take serverTime as their present moment.
  if (auto server_time = tws::tws_server_time(*client)) {
    snapshot.serverTime = std::chrono::time_point_cast<records::Instant::duration>(*server_time);
  } else {
    snapshot.serverTime = std::chrono::time_point_cast<records::Instant::duration>(std::chrono::system_clock::now());
  }
  auto quotes = read_ibkr_quotes(*client, symbols, snapshot.serverTime, session);
  snapshot.quotes = std::move(quotes.quotes);
  snapshot.contracts = std::move(quotes.contracts);
  // Both figures are finite here, because read_execution_account_values has already turned away a
  // table where either is not.
  snapshot.netLiquidation = account_value(*values, "NetLiquidation");
  snapshot.totalCashValue = account_value(*values, "TotalCashValue");
  snapshot.marketClock = market_clock(snapshot.serverTime);
  return snapshot;
}

std::expected<std::vector<records::IbkrPosition>, std::string> read_execution_positions(
    std::unique_ptr<tws::TwsApiClient>& client, const SameClientTarget& target, const std::string& account_id,
    const std::string& name) {
  // `name` only labels the error text, so that a caller making several such reads can tell which
  // one failed.
  auto held = with_attempts(client, target, account_id, name,
                            [&](tws::TwsApiClient& c) { return read_ibkr_positions(c, account_id); });
  if (!held) return std::unexpected(held.error());
  std::vector<records::IbkrPosition> stocks;
  for (auto& entry : *held)
    if (entry.is_stock()) stocks.push_back(std::move(entry.position));
  return stocks;
}

std::vector<std::string> non_stock_positions_on(const IbkrExecutionSnapshot& snapshot,
                                                const std::vector<std::string>& symbols) {
  std::vector<std::string> found;
  for (const auto& symbol : symbols) {
    const bool held = std::any_of(snapshot.otherPositions.begin(), snapshot.otherPositions.end(),
                                  [&](const HeldPosition& p) { return p.position.symbol == symbol; });
    // The search in `found` drops repeats: symbols B, A, B with other positions on A and B give B,
    // A.
    if (held && std::find(found.begin(), found.end(), symbol) == found.end()) found.push_back(symbol);
  }
  return found;
}

}  // namespace kestrova::ibkr
