/*
 * Builds one account snapshot from a series of requests on a single broker connection. The worker
 * passes the gateway gate, takes the operation lock and holds it over up to two attempts. Each
 * attempt settles the account first, then reads ledger, positions, portfolio valuation, open
 * orders and quotes in that order, since later reads take the results of earlier ones. A failure
 * up to the positions ends the attempt, while a failed valuation or order read is recorded in the
 * snapshot instead. The figures are filled in last, from tables already held.
 */
#include "ibkr/account_snapshot.h"

#include <thread>

#include "app/broker_services.h"
#include "ibkr/account_reads.h"
#include "ibkr/market_calendar.h"
#include "ibkr/quotes.h"
#include "ibkr/session_guards.h"
#include "managed_gateway/runtime_folder.h"
#include "managed_gateway/status_report.h"
#include "tws/requests/accounts.h"

namespace kestrova::ibkr {
namespace {

using namespace std::chrono_literals;

records::Instant local_now() {
  return std::chrono::time_point_cast<records::Instant::duration>(std::chrono::system_clock::now());
}

// Calling an empty std::function throws, so its presence is tested before the call.
bool abandoned(const SnapshotRequest& request) { return request.abandoned && request.abandoned(); }

// The snapshot's figures: the ledger table first, then the account figures of the portfolio stream.
double figure(const AccountValueTable& ledger, const AccountValueTable& figures, std::string_view tag) {
  // The presence of the tag decides, not its value: a ledger entry of 0 still wins over a figure
  // from the portfolio stream.
  if (ledger.contains(std::string(tag))) return account_value(ledger, tag);
  return account_value(figures, tag);
}

}  // namespace

std::expected<void, std::string> check_managed_gateway_gate(const std::string& host, std::uint16_t port) {
  if (!managed_gateway::managed_gateway_read_only()) return {};
  const auto folder = managed_gateway::gateway_runtime_dir();
  if (!folder) return std::unexpected(std::string("gateway_manager_unavailable"));
  const auto report = managed_gateway::read_gateway_status(*folder);
  if (!report.config.desiredRunning) return {};
  // The host is compared as text, so "localhost" does not pass even though it names the same
  // machine.
  const bool ready = host == "127.0.0.1" && port == managed_gateway::gateway_api_port(report.config.mode) &&
                     report.status.apiSessionReady && report.status.readonlyVerified;
  if (!ready) return std::unexpected(std::string("Managed Gateway is not ready for a verified read-only connection"));
  return {};
}

std::expected<records::IbkrSnapshot, std::string> ibkr_snapshot_worker(const SnapshotRequest& request) {
  // The gate comes before the lock, so a refused request neither waits for other operations nor
  // holds them up.
  if (auto gate = check_managed_gateway_gate(request.host, request.port); !gate) return std::unexpected(gate.error());
  auto lock = take_gateway_operation_lock(request.abandoned);
  if (!lock) return std::unexpected(lock.error());
  auto result = read_ibkr_snapshot(request);
  // Only a failed attempt asks whether the page is gone; a finished snapshot is returned either
  // way. Asking here spares the pause and the second connection.
  if (!result && abandoned(request)) {
    result = std::unexpected(result.error() + "; " + std::string(app::kReadOfGonePage));
  } else if (!result) {
    // The first attempt's client was destroyed when the call returned, so the same client id is
    // used again only after this gap.
    std::this_thread::sleep_for(1s);
    auto second = read_ibkr_snapshot(request);
    if (second) {
      result = std::move(second);
    } else {
      // The right side is built before the assignment, so the first attempt's error is still
      // readable here.
      result = std::unexpected("IBKR snapshot failed after reconnect retry; first attempt: " + result.error() +
                               "; second attempt: " + second.error());
    }
  }
  // The closing 1 s wait is the release's own pause: the lock stays held through it, so the next
  // IBKR operation starts at least a second after this connection closed.
  lock->release();
  return result;
}

std::expected<records::IbkrSnapshot, std::string> read_ibkr_snapshot(const SnapshotRequest& request) {
  const std::string address = request.host + ":" + std::to_string(request.port);
  auto client = connect_ibkr(address, request.clientId, request.abandoned);
  if (!client) return std::unexpected("IBKR connection failed: " + client.error());
  // Dropping the client on any early return shuts its connection down.
  tws::TwsApiClient& tws = **client;
  // A read whose page is gone ends between its requests, each of which has its own bound.
  const auto stop = [&]() -> std::expected<records::IbkrSnapshot, std::string> {
    return std::unexpected(std::string(app::kReadOfGonePage));
  };

  auto managed = tws::tws_managed_accounts(tws);
  if (!managed) return std::unexpected("IBKR managed account request failed: " + managed.error().display());
  if (abandoned(request)) return stop();
  // Later reads use the account returned here and not request.account, which may be empty.
  auto account = check_managed_account(*managed, request.account);
  if (!account) return std::unexpected(account.error());

  // One instant serves the whole snapshot: valuation, market clock, quotes and fetchedAt all get
  // it. When the server's time cannot be read the local clock stands in, so that failure does not
  // end the attempt.
  records::Instant now;
  if (auto server_time = tws::tws_server_time(tws)) {
    now = std::chrono::time_point_cast<records::Instant::duration>(*server_time);
  } else {
    now = local_now();
  }

  auto ledger = read_ibkr_account_values(tws, *account);
  if (!ledger) return std::unexpected("IBKR account values snapshot failed: " + ledger.error());
  if (abandoned(request)) return stop();
  auto held = read_ibkr_positions(tws, *account);
  if (!held) return std::unexpected("IBKR positions snapshot failed: " + held.error());
  if (abandoned(request)) return stop();
  std::vector<records::IbkrPosition> positions;
  positions.reserve(held->size());
  for (auto& entry : *held) positions.push_back(std::move(entry.position));

  AccountValueTable figures;
  // The result is not checked here: a failed valuation still leaves a usable snapshot, and its
  // error is kept until the quote issues are in place.
  auto valued = read_ibkr_portfolio_values(tws, *account, positions, now, &figures);

  if (abandoned(request)) return stop();

  records::IbkrSnapshot snapshot;
  if (auto orders = read_ibkr_open_orders(tws, *account)) {
    snapshot.openOrders = std::move(*orders);
  } else {
    // The flag tells a failed read from an account without orders, as openOrders is empty in both
    // cases.
    snapshot.openOrdersUnknown = true;
  }

  const auto symbols = app::normalize_quote_symbols(request.quoteSymbols);
  // The clock is worked out before the quotes because reading them needs its session.
  snapshot.marketClock = market_clock(now);
  if (abandoned(request)) return stop();
  auto quotes = read_ibkr_quotes(tws, symbols, now, snapshot.marketClock.session);
  snapshot.quotes = std::move(quotes.quotes);
  snapshot.quoteIssues = std::move(quotes.issues);
  // This must follow the assignment of quoteIssues above, which would overwrite entries added
  // earlier. Only positions left without a market value get an issue: with three positions and one
  // unvalued, one is added.
  if (!valued) {
    for (const auto& position : positions)
      if (!position.marketValue)
        snapshot.quoteIssues.push_back(records::QuoteIssue{position.symbol, "IBKR portfolio valuation failed: " + valued.error()});
  }
  // The last request has been made; everything below works on values already in memory.
  tws.call_bus_shutdown();

  snapshot.brokerType = "ibkr";
  snapshot.accountAlias = account_alias(*account);
  snapshot.localAccountHash = account_hash(*account);
  snapshot.accountEnvironment = is_paper_account(*account) ? "paper" : "live";
  snapshot.currency = "USD";
  snapshot.accountType = account_text(figures, "AccountType");
  snapshot.netLiquidation = account_value(*ledger, "NetLiquidation");
  snapshot.totalCashValue = account_value(*ledger, "TotalCashValue");
  const double available = figure(*ledger, figures, "AvailableFunds");
  // Available funds that are not above zero give way to total cash: with 0 available and 500 in
  // cash, 500 is stored.
  snapshot.availableCash = available > 0 ? available : snapshot.totalCashValue;
  snapshot.accruedCash = account_value(*ledger, "AccruedCash");
  snapshot.grossPositionValue = account_value(*ledger, "GrossPositionValue");
  snapshot.buyingPower = figure(*ledger, figures, "BuyingPower");
  snapshot.initialMarginRequirement = figure(*ledger, figures, "InitMarginReq");
  snapshot.maintenanceMarginRequirement = figure(*ledger, figures, "MaintMarginReq");
  snapshot.excessLiquidity = figure(*ledger, figures, "ExcessLiquidity");
  snapshot.cushion = figure(*ledger, figures, "Cushion");
  snapshot.dayTradesRemaining = account_text(figures, "DayTradesRemaining");
  // Moved only now, because the valuation issues above still read the positions.
  snapshot.positions = std::move(positions);
  snapshot.fetchedAt = now;
  return snapshot;
}

}  // namespace kestrova::ibkr
