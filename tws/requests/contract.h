#pragma once
// How the client describes an instrument: the contract record with its combo legs and delta-neutral
// part, the value sets with their wire names, the conversions from and to the protobuf Contract,
// and the contract-details record with its request.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tws/codec/errors.h"
#include "tws/codec/proto_messages.h"
#include "tws/codec/wire.h"
#include "tws/requests/one_shot.h"

namespace kestrova::tws {

class TwsApiClient;
struct TwsOrder;

// ---- value sets ----

// The 15 named security types, or any other text (`Other`).
class SecurityType {
 public:
  enum class Kind { STK, OPT, FUT, CONTFUT, IND, FOP, CASH, BAG, WAR, BOND, CMDTY, NEWS, FUND, CRYPTO, CFD, Other };
  SecurityType() = default;
  SecurityType(Kind kind) : kind_(kind) {}  // NOLINT: a named type converts implicitly
  static SecurityType other(std::string text) {
    SecurityType type(Kind::Other);
    type.other_ = std::move(text);
    return type;
  }
  Kind kind() const { return kind_; }
  // The carried text of an `Other` type; empty for the named ones.
  const std::string& other_text() const { return other_; }
  bool operator==(const SecurityType&) const = default;

 private:
  Kind kind_ = Kind::STK;
  std::string other_;
};

// Its wire name, or the carried text for `Other`.
std::string security_type_name(const SecurityType& type);
// Exact, case-sensitive match of the wire names; anything else becomes `Other` with a warning.
SecurityType parse_security_type(std::string_view text);

enum class OptionRight { Call, Put };
enum class SecurityIdType { CUSIP, ISIN, SEDOL, RIC, FIGI };
enum class LegAction { BUY, SELL, SSHORT };

std::string_view option_right_name(OptionRight right);        // "C", "P"
std::string_view security_id_type_name(SecurityIdType type);  // "CUSIP", …
std::string_view leg_action_name(LegAction action);           // "BUY", "SELL", "SSHORT"
std::expected<OptionRight, TwsError> parse_option_right(std::string_view text);
std::expected<SecurityIdType, TwsError> parse_security_id_type(std::string_view text);
std::expected<LegAction, TwsError> parse_leg_action(std::string_view text);

// ---- records ----

struct TwsDeltaNeutralContract {
  std::int32_t con_id = 0;
  double delta = 0;
  double price = 0;
  bool operator==(const TwsDeltaNeutralContract&) const = default;
};

// One leg of a combo. A leg has no price of its own: an order's `leg_prices` supply them.
struct TwsComboLeg {
  std::int32_t con_id = 0;
  std::int32_t ratio = 0;
  LegAction action = LegAction::BUY;
  std::string exchange;
  std::int32_t open_close = 0;  // 0 to 3, as the server sends it
  std::int32_t short_sales_slot = 0;
  std::string designated_location;
  std::int32_t exempt_code = 0;
  bool operator==(const TwsComboLeg&) const = default;
};

struct TwsContract {
  std::int32_t con_id = 0;
  std::string symbol;
  SecurityType sec_type = SecurityType::Kind::STK;
  std::string last_trade_date_or_contract_month;
  double strike = 0;
  std::optional<OptionRight> right;
  std::string multiplier;
  std::string exchange = "SMART";
  std::string primary_exch;
  std::string currency = "USD";
  std::string local_symbol;
  std::string trading_class;
  std::optional<SecurityIdType> sec_id_type;
  std::string sec_id;
  std::string description;
  std::string issuer_id;
  std::optional<TwsDeltaNeutralContract> delta_neutral_contract;
  bool include_expired = false;
  std::string combo_legs_descrip;
  std::vector<TwsComboLeg> combo_legs;
  bool operator==(const TwsContract&) const = default;
};

// Stock, "SMART", "USD", everything else empty or zero.
TwsContract default_contract();
// The exchange texts as the session shows them (unchanged).
inline const std::string& display_exchange(const std::string& exchange) { return exchange; }

struct StockContractSpec {
  std::string symbol;
  std::string exchange;
  std::string currency;
  std::optional<std::string> primary_exchange;
  std::optional<std::string> trading_class;
};
TwsContract stock_contract(const StockContractSpec& spec);

// ---- from the protobuf Contract ----

std::expected<TwsComboLeg, TwsError> convert_combo_leg(const proto::ComboLeg& leg);
std::expected<std::vector<TwsComboLeg>, TwsError> combo_legs_from_proto(const std::vector<proto::ComboLeg>& legs);
std::expected<TwsContract, TwsError> contract_from_proto(const proto::Contract& contract);
// A response's contract, or the default contract when the response has none.
std::expected<TwsContract, TwsError> contract_or_default(const std::optional<proto::Contract>& contract);

// ---- to the protobuf Contract ----

// One leg; `price` is the order's price for this leg, when it has one.
proto::ComboLeg combo_leg_to_proto(const TwsComboLeg& leg, std::optional<double> price);
// Every leg in order; leg i takes the order's leg_prices[i] when the order gives one.
std::vector<proto::ComboLeg> combo_legs_to_proto(const std::vector<TwsComboLeg>& legs, const TwsOrder* order);
// The Contract message of a request; `order` is given only when placing an order.
proto::Contract contract_to_proto(const TwsContract& contract, const TwsOrder* order = nullptr);

// ---- contract details ----

enum class FundDistributionPolicyIndicator { N, Y };
// The eight fund asset type codes "000" to "007", in code order.
enum class FundAssetType { Others, MoneyMarket, FixedIncome, MultiAsset, Equity, Sector, Guaranteed, Alternative };
std::optional<FundAssetType> parse_fund_asset_type(std::string_view text);
std::string_view fund_asset_type_code(FundAssetType type);  // "000" … "007"

struct TwsContractDetails {
  TwsContract contract;
  std::string market_name;
  double min_tick = 0;
  std::vector<std::string> order_types;
  std::vector<std::string> valid_exchanges;
  std::int32_t price_magnifier = 0;
  std::int32_t under_con_id = 0;
  std::string long_name;
  std::string contract_month;
  std::string industry;
  std::string category;
  std::string subcategory;
  std::string time_zone_id;
  std::vector<std::string> trading_hours;
  std::vector<std::string> liquid_hours;
  std::string ev_rule;
  double ev_multiplier = 0;
  std::int32_t agg_group = 0;
  std::vector<std::pair<std::string, std::string>> sec_id_list;
  std::string under_symbol;
  std::string under_sec_type;
  std::vector<std::string> market_rule_ids;
  std::string real_expiration_date;
  std::string stock_type;
  double min_size = 0;
  double size_increment = 0;
  double suggested_size_increment = 0;
  std::string fund_name;
  std::string fund_family;
  std::string fund_type;
  std::string fund_front_load;
  std::string fund_back_load;
  std::string fund_back_load_time_interval;
  std::string fund_management_fee;
  bool fund_closed = false;
  bool fund_closed_for_new_investors = false;
  bool fund_closed_for_new_money = false;
  std::string fund_notify_amount;
  std::string fund_minimum_initial_purchase;
  std::string fund_minimum_subsequent_purchase;
  std::string fund_blue_sky_states;
  std::string fund_blue_sky_territories;
  std::optional<FundDistributionPolicyIndicator> fund_distribution_policy_indicator;
  std::optional<FundAssetType> fund_asset_type;
  std::string cusip;
  std::string issue_date;
  std::string ratings;
  std::string bond_type;
  std::string coupon_type;
  double coupon = 0;
  bool convertible = false;
  bool callable = false;
  bool puttable = false;
  std::string desc_append;
  std::string next_option_date;
  std::string next_option_type;
  bool next_option_partial = false;
  std::string bond_notes;
  std::vector<std::pair<std::string, std::string>> ineligibility_reason_list;
  bool operator==(const TwsContractDetails&) const = default;
};

std::expected<TwsContractDetails, TwsError> contract_details_from_fields(const proto::Contract& contract,
                                                                         const proto::ContractDetails& details);
// One ContractData response.
std::expected<TwsContractDetails, TwsError> contract_details_from_proto(const ResponseMessage& message);

// The server-version checks of a details request, in order; the first failure is the result.
std::expected<void, TwsError> check_contract_details_features(std::int32_t server_version,
                                                              const TwsContract& contract);
// RequestContractData (209) with the request id and the converted contract.
Bytes encode_request_contract_data(std::int32_t request_id, const TwsContract& contract);

// Every ContractData answer until ContractDataEnd, in arrival order. Fails at the first error,
// conversion failure or unexpected message, and with a time-out error when no end arrived within
// `time_limit`.
std::expected<std::vector<TwsContractDetails>, TwsError> tws_contract_details(
    TwsApiClient& client, const TwsContract& contract, std::chrono::milliseconds time_limit = kOneShotTimeLimit);

}  // namespace kestrova::tws
