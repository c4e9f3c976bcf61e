#pragma once
// The Longbridge account at one moment, in two forms: the account snapshot the page receives
// (tolerant: an unreadable order list and quote problems are reported in it) and the smaller
// execution snapshot the rebalance checks and plans against (strict: either fails it).
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/broker_services.h"
#include "app/records/snapshot_records.h"
#include "ibkr/longbridge_plan.h"
#include "longbridge/http.h"
#include "longbridge/orders.h"
#include "longbridge/quotes.h"
#include "longbridge/reply_values.h"

namespace kestrova::longbridge {

// What a snapshot reaches the broker with: the REST requests and the quote connections.
struct BrokerAccess {
  HttpAccess http;
  QuoteAccess quotes;
};

// Every request of one snapshot has ended within this: balances, positions and today's orders one after
// another, each ended by its request limit, then the quote call, ended by its deadline (its token is
// the session's as long as that lasts the call, so no renewal adds to it).
inline constexpr std::chrono::seconds kSnapshotBound = 3 * kHttpRequestLimit + kQuoteDeadline;

// Balances, positions, today's orders (tolerated when unreadable), then the quotes of the held and
// the requested symbols; fetchedAt is taken once the quotes have arrived.
boost::asio::awaitable<std::expected<records::LongbridgeSnapshot, std::string>> read_longbridge_account_snapshot(
    const BrokerAccess& access, app::LongbridgeOAuthConfig config, app::LongbridgeSession session,
    std::vector<std::string> symbols);

// Balances, positions, today's orders and the quotes of the plan's symbols; any failure of the order
// list or any quote issue fails it.
boost::asio::awaitable<std::expected<ibkr::LongbridgeExecutionSnapshot, std::string>>
read_longbridge_execution_snapshot(const BrokerAccess& access, app::LongbridgeOAuthConfig config,
                                   app::LongbridgeSession session, std::vector<std::string> symbols);

struct SnapshotParts {
  Json balances;
  Json positions;
  std::string account_id;
  std::vector<LongbridgeOrder> orders;
  bool orders_unknown = false;
  std::vector<records::LongbridgeQuote> quotes;
  std::vector<records::QuoteIssue> issues;
  records::MarketClock market_clock;
  records::Instant fetched_at{};
};

std::expected<records::LongbridgeSnapshot, std::string> build_longbridge_snapshot(const SnapshotParts& parts);

ibkr::LongbridgeExecutionSnapshot to_longbridge_execution_snapshot(const records::LongbridgeSnapshot& snapshot);

}  // namespace kestrova::longbridge
