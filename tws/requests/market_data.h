#pragma once
// Market data: the kind of data the server delivers, the request for one contract, the items of its
// stream and the names of the tick types.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tws/codec/errors.h"
#include "tws/codec/wire.h"
#include "tws/requests/contract.h"
#include "tws/requests/subscription.h"

namespace kestrova::tws {

class TwsApiClient;

// A TWS tick id 0 to 110 except 47, or Unknown (255).
struct MarketTickType {
  static constexpr std::uint8_t kUnknown = 255;
  std::uint8_t id = kUnknown;
  bool operator==(const MarketTickType&) const = default;
};
MarketTickType tick_type_from_id(std::int32_t id);
// "Bid", "Delayed Last", …; "Unknown" for Unknown.
std::string_view market_tick_type_name(MarketTickType type);
// The size tick paired with a price tick (Bid with Bid Size, …), if it has one.
std::optional<MarketTickType> size_tick_type(MarketTickType price_type);

struct TickAttributes {
  bool bit0 = false;  // attr_mask bit 0
  bool bit1 = false;  // attr_mask bit 1
  bool bit2 = false;  // attr_mask bit 2
  bool operator==(const TickAttributes&) const = default;
};

struct OptionComputation {
  std::optional<double> implied_vol;
  std::optional<double> delta;
  std::optional<double> opt_price;
  std::optional<double> pv_dividend;
  std::optional<double> gamma;
  std::optional<double> vega;
  std::optional<double> theta;
  std::optional<double> und_price;
  std::optional<std::int32_t> tick_attrib;
  MarketTickType tick_type;
  bool operator==(const OptionComputation&) const = default;
};

struct MarketDataItem {
  struct Price {
    MarketTickType tick_type;
    double price = 0;
    TickAttributes attributes;
    bool operator==(const Price&) const = default;
  };
  struct PriceSize {
    MarketTickType price_tick_type;
    MarketTickType size_tick_type;
    double price = 0;
    double size = 0;
    TickAttributes attributes;
    bool operator==(const PriceSize&) const = default;
  };
  struct Size {
    MarketTickType tick_type;
    double size = 0;
    bool operator==(const Size&) const = default;
  };
  struct Text {
    MarketTickType tick_type;
    std::string value;
    bool operator==(const Text&) const = default;
  };
  struct Generic {
    MarketTickType tick_type;
    double value = 0;
    bool operator==(const Generic&) const = default;
  };
  struct SnapshotEnd {
    bool operator==(const SnapshotEnd&) const = default;
  };
  struct RequestParameters {
    std::string bbo_exchange;
    double min_tick = 0;
    std::int32_t snapshot_permissions = 0;
    bool operator==(const RequestParameters&) const = default;
  };
  struct MarketDataType {
    std::int32_t market_data_type = 0;  // 0 to 4
    bool operator==(const MarketDataType&) const = default;
  };
  std::variant<Price, PriceSize, Size, Text, Generic, OptionComputation, SnapshotEnd, RequestParameters,
               MarketDataType>
      value;
  bool operator==(const MarketDataItem&) const = default;
};

struct MarketDataParams {
  std::vector<std::string> generic_tick_names;
  TwsApiClient* client = nullptr;
  TwsContract contract;
  bool snapshot = false;
  bool regulatory_snapshot = false;
};

// RequestMarketDataType (259) with the type (1 realtime, 2 frozen, 3 delayed, 4 delayed frozen).
Bytes encode_market_data_type(std::int32_t market_data_type);
std::expected<void, TwsError> tws_market_data_type(TwsApiClient& client, std::int32_t market_data_type);

// RequestMarketData (201).
Bytes encode_request_market_data(std::int32_t request_id, const TwsContract& contract,
                                 const std::vector<std::string>& generic_tick_names, bool snapshot,
                                 bool regulatory_snapshot);
// The market-data stream; dropping or cancelling it sends CancelMarketData with its request id.
std::expected<TypedSubscription<MarketDataItem>, TwsError> tws_request_market_data(const MarketDataParams& params);
std::expected<TypedSubscription<MarketDataItem>, TwsError> market_data_request_with_id(TwsApiClient& client,
                                                                                       std::int32_t request_id,
                                                                                       Bytes message);

std::expected<MarketDataItem, TwsError> decode_market_data_item(const ResponseMessage& message);
std::expected<OptionComputation, TwsError> option_computation_from_proto(const ResponseMessage& message);
// CancelMarketData (202) for the stream's request id.
std::expected<Bytes, TwsError> cancel_market_data(std::optional<std::int32_t> request_id);

}  // namespace kestrova::tws
