// One libFuzzer program for every decoder of this layer: the environment variable
// KTWS_REQUESTS_FUZZ_TARGET names the decoder under test (CTest runs each one as a test of its own).
// Input: byte 0 picks the message kind among the decoder's kinds, byte 1 bit 0 asks for the text
// form, the rest is the body. Every input must give an item or an error: no crash, no hang. Records
// that decode must also survive their way back to the wire.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tws/codec/proto_decode.h"
#include "tws/requests/accounts.h"
#include "tws/requests/market_data.h"
#include "tws/requests/order_encoding.h"
#include "tws/requests/order_requests.h"

using namespace kestrova::tws;

namespace {

template <class Result>
void touch(const Result& result) {
  if (!result && result.error().display().empty()) std::abort();
}

// A response message of one of `kinds`, built from the input.
ResponseMessage message_from(const std::uint8_t* data, std::size_t size, const std::vector<std::int32_t>& kinds) {
  const std::int32_t kind = size > 0 ? kinds[data[0] % kinds.size()] : kinds.front();
  const bool text = size > 1 && (data[1] & 1);
  const Bytes body(data + std::min<std::size_t>(size, 2), data + size);
  if (text) {
    std::vector<std::string> fields = {std::to_string(kind)};
    std::string field;
    for (auto b : body) {
      if (b == 0) {
        fields.push_back(field);
        field.clear();
      } else {
        field += static_cast<char>(b);
      }
    }
    return ResponseMessage{fields, std::nullopt, 0};
  }
  return ResponseMessage{{std::to_string(kind)}, body, 0};
}

// Quantities that read are finite; those that do not are named.
void check_quantity(double value, const std::vector<std::string>& unreadable) {
  if (!std::isfinite(value)) std::abort();
  (void)unreadable;
}

// A contract converted from the wire goes back to the wire and reads as the same bytes again.
void contract_round_trip(const TwsContract& contract) {
  const Bytes first = proto::encode_message_body(contract_to_proto(contract));
  auto again = contract_from_proto(contract_to_proto(contract));
  if (!again) std::abort();
  if (proto::encode_message_body(contract_to_proto(*again)) != first) std::abort();
}

// Likewise for an order read from an open or completed order. A false transmit and an exempt code
// of 0 are never written, so they read back as their defaults (true, -1): they are set to those
// first.
void order_round_trip(TwsOrder order) {
  order.transmit = true;
  if (order.exempt_code == 0) order.exempt_code = -1;
  const proto::Order message = order_message_from_record(order);
  const Bytes first = proto::encode_message_body(message);
  auto again = order_from_proto(message);
  if (!again) std::abort();
  if (proto::encode_message_body(order_message_from_record(*again)) != first) std::abort();
  check_quantity(order.total_quantity, {});
  check_quantity(order.filled_quantity, {});
}

void fuzz_account_updates(const std::uint8_t* data, std::size_t size) {
  auto item = decode_account_update_item(message_from(data, size, {6, 7, 8, 54, 4, 73}));
  touch(item);
  if (item) {
    if (const auto* entry = std::get_if<PortfolioValueEntry>(&item->value)) {
      check_quantity(entry->position, entry->unreadable_fields);
      contract_round_trip(entry->contract);
    }
  }
}

void fuzz_positions_multi(const std::uint8_t* data, std::size_t size) {
  auto item = decode_positions_multi_item(message_from(data, size, {71, 72, 4, 6}));
  touch(item);
  if (item) {
    if (const auto* entry = std::get_if<PositionMultiEntry>(&item->value)) {
      check_quantity(entry->position, entry->unreadable_fields);
      contract_round_trip(entry->contract);
    }
  }
}

void fuzz_account_updates_multi(const std::uint8_t* data, std::size_t size) {
  touch(decode_account_update_multi_item(message_from(data, size, {73, 74, 4, 71})));
}

void fuzz_market_data(const std::uint8_t* data, std::size_t size) {
  auto item = decode_market_data_item(message_from(data, size, {1, 2, 46, 45, 21, 57, 58, 81, 4}));
  touch(item);
  if (item) {
    if (const auto* type = std::get_if<MarketDataItem::MarketDataType>(&item->value)) {
      if (type->market_data_type < 0 || type->market_data_type > 4) std::abort();
    }
    if (const auto* price = std::get_if<MarketDataItem::PriceSize>(&item->value)) {
      if (!size_tick_type(price->price_tick_type)) std::abort();
    }
    std::visit([](const auto& value) {
      if constexpr (requires { value.tick_type; }) (void)market_tick_type_name(value.tick_type);
    }, item->value);
  }
}

void fuzz_order_updates(const std::uint8_t* data, std::size_t size) {
  const ResponseMessage message = message_from(data, size, {3, 5, 11, 59, 101, 53, 55, 102, 4});
  touch(decode_cancel_order_update(message));
  touch(decode_executions_item(message));
  auto placed = decode_place_order_update(message);
  touch(placed);
  if (placed) {
    if (const auto* status = std::get_if<TwsOrderStatus>(&placed->value)) {
      check_quantity(status->filled, status->unreadable_fields);
      check_quantity(status->remaining, status->unreadable_fields);
    }
    if (const auto* execution = std::get_if<TwsExecutionData>(&placed->value)) {
      check_quantity(execution->execution.shares, execution->execution.unreadable_fields);
      check_quantity(execution->execution.cum_qty, execution->execution.unreadable_fields);
      contract_round_trip(execution->contract);
    }
  }
  auto listed = decode_open_orders_item(message);
  touch(listed);
  if (listed) {
    if (const auto* order = std::get_if<TwsOrderData>(&listed->value)) {
      contract_round_trip(order->contract);
      order_round_trip(order->order);
    }
  }
}

void fuzz_contract_details(const std::uint8_t* data, std::size_t size) {
  auto details = contract_details_from_proto(message_from(data, size, {10, 52}));
  touch(details);
  if (details) contract_round_trip(details->contract);
}

void fuzz_session_answers(const std::uint8_t* data, std::size_t size) {
  const ResponseMessage message = message_from(data, size, {15, 49, 9});
  touch(managed_accounts_from_proto(message));
  touch(current_time_from_proto(message));
  touch(next_valid_id_from_message(message));
  if (auto accounts = managed_accounts_from_proto(message)) {
    for (const auto& account : *accounts) {
      if (account.empty() || account.find(',') != std::string::npos) std::abort();
    }
  }
}

using Target = void (*)(const std::uint8_t*, std::size_t);

struct NamedTarget {
  std::string_view name;
  Target run;
};

constexpr NamedTarget kTargets[] = {
    {"account_updates", fuzz_account_updates},
    {"positions_multi", fuzz_positions_multi},
    {"account_updates_multi", fuzz_account_updates_multi},
    {"market_data", fuzz_market_data},
    {"order_updates", fuzz_order_updates},
    {"contract_details", fuzz_contract_details},
    {"session_answers", fuzz_session_answers},
};

Target selected = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* name = std::getenv("KTWS_REQUESTS_FUZZ_TARGET");
  for (const auto& target : kTargets) {
    if (name != nullptr && target.name == name) {
      selected = target.run;
      return 0;
    }
  }
  std::fprintf(stderr, "KTWS_REQUESTS_FUZZ_TARGET must name one of:");
  for (const auto& target : kTargets) std::fprintf(stderr, " %.*s", static_cast<int>(target.name.size()), target.name.data());
  std::fprintf(stderr, "\n");
  std::exit(2);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  selected(data, size);
  return 0;
}
