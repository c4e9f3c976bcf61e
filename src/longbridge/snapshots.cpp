/*
 * Turns several broker replies into one account snapshot, in two forms that share one reading
 * path. read_parts awaits the requests one after another and gathers their results in a
 * SnapshotParts; build_longbridge_snapshot then turns those parts into the full record without any
 * network use. The execution form goes through the same full record and is cut down from it, so
 * both forms take their figures from the same calculation. Errors travel as text in std::expected,
 * and the first one that counts ends the reading.
 */
#include "longbridge/snapshots.h"

#include "ibkr/market_calendar.h"
#include "ibkr/order_status.h"
#include "longbridge/account.h"
#include "longbridge/rest.h"
#include "longbridge/times.h"

namespace kestrova::longbridge {
namespace {

struct Replies {
  Json balances;
  Json positions;
};

// Asks for balances first and for positions only once the balances have arrived, so a failed first
// request returns its error without sending the second. The JSON is passed on as received;
// build_longbridge_snapshot reads the account figures from it.
boost::asio::awaitable<std::expected<Replies, std::string>> fetch_replies(const HttpAccess& http,
                                                                          const app::LongbridgeOAuthConfig& config,
                                                                          const app::LongbridgeSession& session) {
  std::string base = config.apiBaseUrl;
  std::string token = session.accessToken;
  std::string path = "/v1/asset/account?currency=USD";
  auto balances = co_await longbridge_authorized_get(http, std::move(base), std::move(token), std::move(path));
  if (!balances) co_return std::unexpected(balances.error());
  // The first call was given these strings by std::move, so all three are filled again before they
  // are reused.
  base = config.apiBaseUrl;
  token = session.accessToken;
  path = "/v1/asset/stock";
  auto positions = co_await longbridge_authorized_get(http, std::move(base), std::move(token), std::move(path));
  if (!positions) co_return std::unexpected(positions.error());
  co_return Replies{std::move(*balances), std::move(*positions)};
}

// Reduces each issue to its symbol and message, the pair form that join_issue_pairs takes.
std::vector<std::string> joined_issue_text(const std::vector<records::QuoteIssue>& issues) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& issue : issues) pairs.emplace_back(issue.symbol, issue.message);
  return ibkr::join_issue_pairs(pairs);
}

// Orders, market clock, quotes and the time after them; shared by both forms.
struct Reading {
  SnapshotParts parts;
  // Filled only together with parts.orders_unknown; otherwise empty.
  std::string orders_error;
};

// The config and session references are used after suspensions, so the caller must keep both alive
// until this coroutine ends. Both public readers do so by holding them as by-value parameters
// while they await it.
boost::asio::awaitable<std::expected<Reading, std::string>> read_parts(const BrokerAccess& access,
                                                                       const app::LongbridgeOAuthConfig& config,
                                                                       const app::LongbridgeSession& session,
                                                                       std::vector<std::string> quote_symbols,
                                                                       bool with_held_symbols) {
  // with_held_symbols: the account snapshot (held symbols quoted too, an unreadable order list tolerated).
  auto replies = co_await fetch_replies(access.http, config, session);
  if (!replies) co_return std::unexpected(replies.error());
  Reading reading;
  if (with_held_symbols) {
    // Held symbols go in ahead of the requested ones, and the combined list is normalized before
    // quoting. This needs the positions reply, which is why the quotes cannot be requested
    // earlier. Without with_held_symbols the caller's list is passed on unchanged.
    std::vector<std::string> all = parse_longbridge_positions(replies->positions);
    all.insert(all.end(), quote_symbols.begin(), quote_symbols.end());
    quote_symbols = normalize_quote_symbols(all);
  }
  auto orders = co_await list_longbridge_today_orders(access.http, config, session, std::nullopt);
  if (orders) {
    reading.parts.orders = std::move(*orders);
  } else {
    if (!with_held_symbols) co_return std::unexpected(orders.error());  // the execution snapshot is strict
    reading.parts.orders_unknown = true;
    reading.orders_error = orders.error();
  }
  // The clock chooses the session's prices; the snapshot time is taken once the quotes are in, so a
  // quote that arrived during the read is never older than the snapshot by the time it took.
  if (auto time = format_longbridge_snapshot_time(); !time) co_return std::unexpected(time.error());
  reading.parts.market_clock = ibkr::market_clock(longbridge_wall_time());
  auto quotes = co_await read_longbridge_quotes(access.http, access.quotes, std::move(quote_symbols), config, session,
                                                reading.parts.market_clock.session);
  // The earlier call only checked that a time can be had before the quotes are requested; its
  // value is dropped, and this one is stored.
  auto fetched_at = format_longbridge_snapshot_time();
  if (!fetched_at) co_return std::unexpected(fetched_at.error());
  reading.parts.balances = std::move(replies->balances);
  reading.parts.positions = std::move(replies->positions);
  reading.parts.account_id = session.accountId;
  reading.parts.quotes = std::move(quotes.quotes);
  reading.parts.issues = std::move(quotes.issues);
  reading.parts.fetched_at = *fetched_at;
  co_return reading;
}

}  // namespace

// Depends only on its argument, so equal parts give equal account figures. Balances and positions
// are decoded together here, and a reply that cannot be read returns its error before any field is
// filled.
std::expected<records::LongbridgeSnapshot, std::string> build_longbridge_snapshot(const SnapshotParts& parts) {
  auto account = read_longbridge_account_replies(parts.balances, parts.positions);
  if (!account) return std::unexpected(account.error());
  records::LongbridgeSnapshot snapshot;
  snapshot.brokerType = "longbridge";
  snapshot.accountAlias = longbridge_account_alias(parts.account_id);
  snapshot.localAccountHash = longbridge_account_hash(parts.account_id);
  snapshot.accountEnvironment = "live";
  // Matches the currency=USD in the balances request; the two have to change together.
  snapshot.currency = "USD";
  snapshot.accountType = "Longbridge OAuth";
  const LongbridgeBalances& b = account->balances;
  snapshot.netLiquidation = b.netAssets;
  snapshot.totalCashValue = b.totalCash;
  snapshot.availableCash = b.availableCash;
  snapshot.accruedCash = 0;
  // Valued with the quotes of this same reading, not with a total from the balances.
  snapshot.grossPositionValue = sum_position_values(account->positions, parts.quotes);
  snapshot.buyingPower = b.buyPower;
  snapshot.initialMarginRequirement = b.initMargin;
  snapshot.maintenanceMarginRequirement = b.maintenanceMargin;
  snapshot.excessLiquidity = b.availableCash;
  // The share of net assets that is available cash: 25000 of 100000 gives 0.25. Zero or negative
  // net assets give 0, which avoids dividing by zero.
  snapshot.cushion = b.netAssets > 0 ? b.availableCash / b.netAssets : 0;
  snapshot.dayTradesRemaining = "Unknown";
  snapshot.positions = account->positions;
  std::vector<ibkr::LongbridgeOrderRecord> records;
  for (const auto& order : parts.orders)
    records.push_back({order.order_id, order.symbol, order.side, order.quantity, order.price, order.status});
  snapshot.openOrders = ibkr::longbridge_open_orders(records);
  // When this is true the order list was never filled, so an empty openOrders then does not mean
  // that nothing is open.
  snapshot.openOrdersUnknown = parts.orders_unknown;
  snapshot.quotes = parts.quotes;
  snapshot.quoteIssues = parts.issues;
  snapshot.marketClock = parts.market_clock;
  snapshot.fetchedAt = parts.fetched_at;
  return snapshot;
}

// The result has no place for openOrdersUnknown or quoteIssues, so a caller has to deal with both
// before converting, as read_longbridge_execution_snapshot does.
ibkr::LongbridgeExecutionSnapshot to_longbridge_execution_snapshot(const records::LongbridgeSnapshot& snapshot) {
  ibkr::LongbridgeExecutionSnapshot out;
  out.localAccountHash = snapshot.localAccountHash;
  for (const auto& position : snapshot.positions)
    out.positions.push_back({position.symbol, position.quantity, position.availableQuantity});
  // One entry per open order: two open orders in one symbol list it twice.
  for (const auto& order : snapshot.openOrders) out.unfinishedOrderSymbols.push_back(order.symbol);
  for (const auto& quote : snapshot.quotes)
    out.quotes.push_back({quote.symbol, records::format_instant(quote.asOf), quote.price});
  out.marketClock = snapshot.marketClock;
  out.snapshotTime = snapshot.fetchedAt;
  out.netLiquidation = snapshot.netLiquidation;
  // Available cash, not totalCashValue.
  out.cashValue = snapshot.availableCash;
  return out;
}

// The config and session are taken by value so that the coroutine owns them across its
// suspensions; access is a reference and must outlive the whole read.
boost::asio::awaitable<std::expected<records::LongbridgeSnapshot, std::string>> read_longbridge_account_snapshot(
    const BrokerAccess& access, app::LongbridgeOAuthConfig config, app::LongbridgeSession session,
    std::vector<std::string> symbols) {
  auto reading = co_await read_parts(access, config, session, std::move(symbols), true);
  if (!reading) co_return std::unexpected(reading.error());
  co_return build_longbridge_snapshot(reading->parts);
}

boost::asio::awaitable<std::expected<ibkr::LongbridgeExecutionSnapshot, std::string>>
read_longbridge_execution_snapshot(const BrokerAccess& access, app::LongbridgeOAuthConfig config,
                                   app::LongbridgeSession session, std::vector<std::string> symbols) {
  auto reading = co_await read_parts(access, config, session, std::move(symbols), false);
  if (!reading) co_return std::unexpected(reading.error());
  if (reading->parts.orders_unknown) co_return std::unexpected(reading->orders_error);
  // One issue is enough to fail the read. The joined pieces become a single error text, with "; "
  // only between them: A and B give "A; B".
  if (!reading->parts.issues.empty()) {
    std::string text;
    for (const auto& piece : joined_issue_text(reading->parts.issues)) {
      if (!text.empty()) text += "; ";
      text += piece;
    }
    co_return std::unexpected(text);
  }
  SnapshotParts parts = std::move(reading->parts);
  auto snapshot = build_longbridge_snapshot(parts);
  if (!snapshot) co_return std::unexpected(snapshot.error());
  co_return to_longbridge_execution_snapshot(*snapshot);
}

}  // namespace kestrova::longbridge
