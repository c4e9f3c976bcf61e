#pragma once
// The plan execution's own view of the account, read over the execution's connection: each of the
// three reads is tried three times with a same-client reconnect in between, and every failure is
// fatal with a text beginning "IBKR execution snapshot ".
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/records/snapshot_records.h"
#include "ibkr/account_reads.h"
#include "ibkr/order_followup.h"
#include "tws/connection/client.h"
#include "tws/requests/contract.h"

namespace kestrova::ibkr {

struct IbkrExecutionSnapshot {
  // Stock positions in US dollars, sorted by symbol: the only positions that count as shares.
  std::vector<records::IbkrPosition> positions;
  // Every other position (options, futures, other currencies…), sorted by symbol, so that a run can
  // refuse a plan whose symbols they share.
  std::vector<HeldPosition> otherPositions;
  std::vector<records::IbkrOpenOrder> openOrders;
  std::vector<records::IbkrQuote> quotes;
  records::MarketClock marketClock;
  records::Instant serverTime{};
  std::map<std::string, tws::TwsContract> contracts;
  double netLiquidation = 0;
  double totalCashValue = 0;
};

// Reads the snapshot over `client`, which a failed read shuts down and a successful reconnect
// replaces; the caller goes on with the client as it is left (and closes it when done). The symbols
// are quoted as given, in the caller's session; quote issues are dropped.
std::expected<IbkrExecutionSnapshot, std::string> read_ibkr_execution_snapshot(
    std::unique_ptr<tws::TwsApiClient>& client, const SameClientTarget& target, const std::string& account_id,
    const std::vector<std::string>& symbols, records::TradingSession session);

// The account's US dollar stock positions alone, read with the same attempts; failures read
// "IBKR execution snapshot " + name + " failed …".
std::expected<std::vector<records::IbkrPosition>, std::string> read_execution_positions(
    std::unique_ptr<tws::TwsApiClient>& client, const SameClientTarget& target, const std::string& account_id,
    const std::string& name);

// The planned symbols (compared exactly) on which the account holds a position that is not a US
// dollar stock, in the order of `symbols`, each once.
std::vector<std::string> non_stock_positions_on(const IbkrExecutionSnapshot& snapshot,
                                                const std::vector<std::string>& symbols);

}  // namespace kestrova::ibkr
