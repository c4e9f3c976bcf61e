#pragma once
// Account-level requests: managed accounts, server time, account updates, positions and account
// values per account (the "multi" requests), with their records, item decoders and cancel messages.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tws/codec/errors.h"
#include "tws/codec/wire.h"
#include "tws/requests/contract.h"
#include "tws/requests/subscription.h"

namespace kestrova::tws {

class TwsApiClient;

struct AccountValueEntry {
  std::string key;
  std::string value;
  std::string currency;
  std::optional<std::string> account;
  bool operator==(const AccountValueEntry&) const = default;
};

struct PortfolioValueEntry {
  TwsContract contract;
  std::optional<std::string> account;
  double position = 0;
  double market_price = 0;
  double market_value = 0;
  double average_cost = 0;
  double unrealized_pnl = 0;
  double realized_pnl = 0;
  // "position" when the server's position text is not a finite number (the position is then 0).
  std::vector<std::string> unreadable_fields;
  bool operator==(const PortfolioValueEntry&) const = default;
};

// An item of the account-updates stream.
struct AccountUpdate {
  struct End {
    bool operator==(const End&) const = default;
  };
  struct UpdateTime {
    std::string time_stamp;
    bool operator==(const UpdateTime&) const = default;
  };
  std::variant<AccountValueEntry, PortfolioValueEntry, UpdateTime, End> value;
  bool operator==(const AccountUpdate&) const = default;
};

struct PositionMultiEntry {
  TwsContract contract;
  std::string account;
  std::string model_code;
  double position = 0;
  double average_cost = 0;
  std::vector<std::string> unreadable_fields;  // "position"
  bool operator==(const PositionMultiEntry&) const = default;
};

struct PositionMultiUpdate {
  struct End {
    bool operator==(const End&) const = default;
  };
  std::variant<PositionMultiEntry, End> value;
  bool operator==(const PositionMultiUpdate&) const = default;
};

struct AccountMultiValueEntry {
  std::string account;
  std::string model_code;
  std::string key;
  std::string value;
  std::string currency;
  bool operator==(const AccountMultiValueEntry&) const = default;
};

struct AccountMultiUpdate {
  struct End {
    bool operator==(const End&) const = default;
  };
  std::variant<AccountMultiValueEntry, End> value;
  bool operator==(const AccountMultiUpdate&) const = default;
};

// ---- one-shot requests ----

// The managed account codes, in the server's order. Repeats after a connection reset (at most four
// attempts); gives up with a time-out error when no answer came within `time_limit`.
std::expected<std::vector<std::string>, TwsError> tws_managed_accounts(
    TwsApiClient& client, std::chrono::milliseconds time_limit = kOneShotTimeLimit);
// The server's clock, in whole seconds. Repeats and times out like tws_managed_accounts.
std::expected<std::chrono::sys_seconds, TwsError> tws_server_time(
    TwsApiClient& client, std::chrono::milliseconds time_limit = kOneShotTimeLimit);

// Splits at ",", dropping empty pieces; pieces are not trimmed.
std::vector<std::string> split_account_list(std::string_view text);
std::expected<std::vector<std::string>, TwsError> managed_accounts_from_proto(const ResponseMessage& message);
std::expected<std::chrono::sys_seconds, TwsError> current_time_from_proto(const ResponseMessage& message);

// ---- streams ----

std::expected<TypedSubscription<AccountUpdate>, TwsError> tws_account_updates(TwsApiClient& client,
                                                                              std::string_view account_code);
std::expected<TypedSubscription<PositionMultiUpdate>, TwsError> tws_positions_multi(
    TwsApiClient& client, const std::optional<std::string>& account, const std::optional<std::string>& model_code);
std::expected<TypedSubscription<AccountMultiUpdate>, TwsError> tws_account_updates_multi(
    TwsApiClient& client, const std::optional<std::string>& account, const std::optional<std::string>& model_code);

// ---- item decoders and record conversions ----
std::expected<AccountUpdate, TwsError> decode_account_update_item(const ResponseMessage& message);
std::expected<PositionMultiUpdate, TwsError> decode_positions_multi_item(const ResponseMessage& message);
std::expected<AccountMultiUpdate, TwsError> decode_account_update_multi_item(const ResponseMessage& message);
std::expected<AccountValueEntry, TwsError> account_value_from_proto(const ResponseMessage& message);
std::expected<PortfolioValueEntry, TwsError> portfolio_value_from_proto(const ResponseMessage& message);
std::expected<PositionMultiEntry, TwsError> position_multi_from_proto(const ResponseMessage& message);
std::expected<AccountMultiValueEntry, TwsError> account_update_multi_from_proto(const ResponseMessage& message);

// ---- cancel messages ----
std::expected<Bytes, TwsError> encode_cancel_positions_multi(std::optional<std::int32_t> request_id);
std::expected<Bytes, TwsError> encode_cancel_account_updates_multi(std::optional<std::int32_t> request_id);
// RequestAccountData with subscribe false and no account; the request id is not used.
std::expected<Bytes, TwsError> encode_cancel_account_updates(std::optional<std::int32_t> request_id);

}  // namespace kestrova::tws
