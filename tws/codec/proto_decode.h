#pragma once
// Decoders of every protobuf response body the client reads. Each takes the body bytes (the
// raw_bytes of a protobuf ResponseMessage, possibly empty) and returns the message with every
// absent field absent, or the ProtoDecodeError with its context pairs. None keeps state.
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "tws/codec/proto_codec.h"

namespace kestrova::tws {

template <class M>
using DecodeResult = std::expected<M, ProtoDecodeError>;

// Routing envelopes: views of real messages that keep only the routing fields.
inline DecodeResult<proto::ProtoIdEnvelope> decode_proto_id_envelope(ByteView body) {
  return proto::decode_message<proto::ProtoIdEnvelope>(body);
}
inline DecodeResult<proto::ExecutionDetailsMinimal> decode_execution_details_minimal(ByteView body) {
  return proto::decode_message<proto::ExecutionDetailsMinimal>(body);
}

// Session messages and the commission report.
inline DecodeResult<proto::CurrentTime> decode_current_time_message(ByteView body) {
  return proto::decode_message<proto::CurrentTime>(body);
}
inline DecodeResult<proto::NextValidId> decode_next_valid_id_message(ByteView body) {
  return proto::decode_message<proto::NextValidId>(body);
}
inline DecodeResult<proto::ErrorMessage> decode_error_message(ByteView body) {
  return proto::decode_message<proto::ErrorMessage>(body);
}
inline DecodeResult<proto::ManagedAccounts> decode_managed_accounts_message(ByteView body) {
  return proto::decode_message<proto::ManagedAccounts>(body);
}
inline DecodeResult<proto::CommissionAndFeesReport> decode_commission_and_fees_report_message(ByteView body) {
  return proto::decode_message<proto::CommissionAndFeesReport>(body);
}

// Order responses.
inline DecodeResult<proto::OrderStatus> decode_order_status_message(ByteView body) {
  return proto::decode_message<proto::OrderStatus>(body);
}
inline DecodeResult<proto::OpenOrder> decode_open_order_message(ByteView body) {
  return proto::decode_message<proto::OpenOrder>(body);
}
inline DecodeResult<proto::CompletedOrder> decode_completed_order_message(ByteView body) {
  return proto::decode_message<proto::CompletedOrder>(body);
}
inline DecodeResult<proto::ExecutionDetails> decode_execution_details_message(ByteView body) {
  return proto::decode_message<proto::ExecutionDetails>(body);
}

// Market data, account and positions, contract data.
inline DecodeResult<proto::TickPrice> decode_tick_price_message(ByteView body) {
  return proto::decode_message<proto::TickPrice>(body);
}
inline DecodeResult<proto::TickSize> decode_tick_size_message(ByteView body) {
  return proto::decode_message<proto::TickSize>(body);
}
inline DecodeResult<proto::AccountValue> decode_account_value_message(ByteView body) {
  return proto::decode_message<proto::AccountValue>(body);
}
inline DecodeResult<proto::PortfolioValue> decode_portfolio_value_message(ByteView body) {
  return proto::decode_message<proto::PortfolioValue>(body);
}
inline DecodeResult<proto::AccountUpdateTime> decode_account_update_time_message(ByteView body) {
  return proto::decode_message<proto::AccountUpdateTime>(body);
}
inline DecodeResult<proto::ContractData> decode_contract_data_message(ByteView body) {
  return proto::decode_message<proto::ContractData>(body);
}
inline DecodeResult<proto::TickOptionComputation> decode_tick_option_computation_message(ByteView body) {
  return proto::decode_message<proto::TickOptionComputation>(body);
}
inline DecodeResult<proto::TickGeneric> decode_tick_generic_message(ByteView body) {
  return proto::decode_message<proto::TickGeneric>(body);
}
inline DecodeResult<proto::TickString> decode_tick_string_message(ByteView body) {
  return proto::decode_message<proto::TickString>(body);
}
inline DecodeResult<proto::MarketDataType> decode_market_data_type_message(ByteView body) {
  return proto::decode_message<proto::MarketDataType>(body);
}
inline DecodeResult<proto::PositionMulti> decode_position_multi_message(ByteView body) {
  return proto::decode_message<proto::PositionMulti>(body);
}
inline DecodeResult<proto::AccountUpdateMulti> decode_account_update_multi_message(ByteView body) {
  return proto::decode_message<proto::AccountUpdateMulti>(body);
}
inline DecodeResult<proto::TickReqParams> decode_tick_req_params_message(ByteView body) {
  return proto::decode_message<proto::TickReqParams>(body);
}

// One (id, description) pair per ineligibility reason, in message order; absent texts are empty.
inline void contract_details_extra(const std::vector<proto::IneligibilityReason>& reasons,
                                   std::vector<std::pair<std::string, std::string>>& out) {
  for (const auto& reason : reasons) {
    out.emplace_back(reason.id.value_or(std::string()), reason.description.value_or(std::string()));
  }
}

// Converts the combo legs one by one with `convert_leg` (which returns std::expected<Leg, E>); the
// first failing leg's error is the result and the legs converted before it are dropped.
template <class Convert>
auto contract_legs_from_proto(const std::vector<proto::ComboLeg>& legs, Convert&& convert_leg)
    -> std::expected<std::vector<typename decltype(convert_leg(legs.front()))::value_type>,
                     typename decltype(convert_leg(legs.front()))::error_type> {
  using Result = decltype(convert_leg(legs.front()));
  std::vector<typename Result::value_type> out;
  out.reserve(legs.size());
  for (const auto& leg : legs) {
    auto converted = convert_leg(leg);
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

}  // namespace kestrova::tws
