#pragma once
// The checks that a signed plan must pass against a fresh execution snapshot before its first order:
// symbols inside the signed allowlists, risk settings within bounds, well-formed page targets, the
// signals' validity windows, the host's own whole-share targets, the broker session, quotes and
// contracts, cash for the buys, the single-order limit and the session deadline. Each answers one
// English sentence on failure; both brokers run them.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/records/execution_request.h"
#include "app/records/snapshot_records.h"
#include "ibkr/child_planning.h"
#include "ibkr/execution_snapshot.h"
#include "ibkr/signed_payloads.h"

namespace kestrova::ibkr {

// Trimmed of Unicode white space, then a-z upper-cased; other characters unchanged.
std::string normalize_symbol(const std::string& symbol);

// "PreMarket", "Regular", "AfterHours", "Overnight", "Closed".
std::string session_display_name(records::TradingSession session);

// `fillTimeoutSeconds` kept within 5 to 180, 60 when absent.
std::uint64_t effective_fill_timeout_seconds(const std::optional<std::uint64_t>& fill_timeout_seconds);

// The union of the signals' allowlists, taken exactly as signed.
std::set<std::string> allowlist_set(const std::vector<VerifiedSignal>& signals);

// The sorted normalised execution symbols.
std::expected<std::vector<std::string>, std::string> check_execution_symbols(const std::vector<std::string>& symbols,
                                                                             const std::set<std::string>& allowlist);

// The page's targets, normalised and sorted by symbol.
std::expected<std::vector<records::ExecutionTargetRequest>, std::string> check_risk_settings(
    const records::IbkrExecutionRequest& request, const std::set<std::string>& execution_symbols);

std::expected<void, std::string> check_signal_window(const std::vector<VerifiedSignal>& signals,
                                                     records::Instant now);

// Net liquidation must be a finite number above 0 and cash a finite number (0 or below is a margin
// debit, which the buy checks judge) before any plan is made on them.
std::expected<void, std::string> check_account_values(double net_liquidation, double total_cash_value);

// The host's own whole-share targets, in the order of the sorted execution symbols.
std::expected<std::vector<FrozenTarget>, std::string> check_signed_targets(
    const records::IbkrExecutionRequest& request, const std::vector<VerifiedSignal>& signals,
    const std::vector<records::ExecutionTargetRequest>& checked_targets,
    const std::vector<std::string>& execution_symbols, const IbkrExecutionSnapshot& snapshot,
    QuoteSource source = QuoteSource::Ibkr);

// Session, unfinished orders, quotes and contracts of an IBKR run.
std::expected<void, std::string> check_ibkr_session_and_open_orders(const records::IbkrExecutionRequest& request,
                                                                    const std::vector<FrozenTarget>& targets,
                                                                    const IbkrExecutionSnapshot& snapshot);

std::expected<void, std::string> check_buy_phase_cash(double max_single_order_notional, double band_percent,
                                                      const std::vector<FrozenTarget>& targets,
                                                      const IbkrExecutionSnapshot& snapshot,
                                                      QuoteSource source = QuoteSource::Ibkr);

// The number of child orders of the batch.
std::expected<std::uint64_t, std::string> check_single_order_limits(double max_single_order_notional,
                                                                    double band_percent,
                                                                    const std::vector<FrozenTarget>& targets,
                                                                    const IbkrExecutionSnapshot& snapshot,
                                                                    QuoteSource source = QuoteSource::Ibkr);

// Whether `children` child orders (a whole batch, or one child) can finish before the session's
// safety buffer.
std::expected<void, std::string> check_batch_deadline(const records::IbkrExecutionRequest& request,
                                                      const records::MarketClock& clock, std::uint64_t children,
                                                      bool whole_batch);

}  // namespace kestrova::ibkr
