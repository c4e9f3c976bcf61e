#pragma once
// The three reads of an account over an open TWS API connection (account values, positions, open
// orders) and the stream-collection rule they share with the portfolio valuation. Each read sends
// one request, collects its stream until the end marker within 15 s and leaves the connection
// quiet; none opens or closes the connection.
#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/records/snapshot_records.h"
#include "tws/connection/client.h"

namespace kestrova::ibkr {

inline constexpr std::chrono::seconds kStreamDeadline{15};
inline constexpr const char* kGatewayTimeout = "Timed out waiting for IBKR Gateway response";

// Tag → value text as the gateway sent it. The ledger read fills "NetLiquidation",
// "TotalCashValue", "AccruedCash" and "GrossPositionValue".
using AccountValueTable = std::map<std::string, std::string>;

// The tag's value as a number: 0 when the tag is absent; NaN (unknown) when its text is not a
// finite decimal number, so that an unreadable figure is never taken for 0.
double account_value(const AccountValueTable& table, std::string_view tag);
// The tag's text, the empty text when absent.
std::string account_text(const AccountValueTable& table, std::string_view tag);

// One held position with what the execution path needs besides the page record.
struct HeldPosition {
  records::IbkrPosition position;  // its securityType is set
  std::string currency;
  // A stock position in US dollars: the only kind that counts as shares in the execution path.
  bool is_stock() const { return position.securityType == "STK" && currency == "USD"; }
};

// The ledger values of the account (base currency before US dollars). Requires NetLiquidation and
// TotalCashValue.
std::expected<AccountValueTable, std::string> read_ibkr_account_values(tws::TwsApiClient& client,
                                                                       const std::string& account);
// Positions of the account above machine epsilon, every security type, sorted by symbol (bytes).
std::expected<std::vector<HeldPosition>, std::string> read_ibkr_positions(tws::TwsApiClient& client,
                                                                          const std::string& account);
// Open orders (the first five statuses) of the account or without one, sorted by order id.
std::expected<std::vector<records::IbkrOpenOrder>, std::string> read_ibkr_open_orders(tws::TwsApiClient& client,
                                                                                     const std::string& account);

// The stock portfolio values of the account, applied to the stock positions by symbol; the account
// figures of the same stream (buying power, margins, funds, account type, day trades) go to
// `figures` when it is given. Errors: "IBKR portfolio valuation request failed: …",
// "IBKR portfolio valuation stream failed: …", the time-out text.
std::expected<void, std::string> read_ibkr_portfolio_values(tws::TwsApiClient& client, const std::string& account,
                                                            std::vector<records::IbkrPosition>& positions,
                                                            records::Instant as_of,
                                                            AccountValueTable* figures = nullptr);

}  // namespace kestrova::ibkr
