/*
 * Turns market data requests into wire messages and the server's answers into MarketDataItem
 * values. A request takes an id from the client, is encoded with that id and becomes a typed
 * subscription, which is given decode_market_data_item for its messages and cancel_market_data for
 * its end. The decoder picks a branch by message kind, decodes the protobuf body and fills absent
 * fields with defaults, so a gap still yields an item while a body that does not decode yields an
 * error. Tick ids go through tick_type_from_id, which keeps them within the name table.
 */
#include "tws/requests/market_data.h"

#include "tws/codec/proto_decode.h"
#include "tws/codec/requests.h"
#include "tws/connection/client.h"
#include "tws/requests/conversions.h"
#include "tws/requests/numbers.h"

namespace kestrova::tws {
namespace {

using IM = IncomingMessageId;

// Indexed by tick id, so the order carries the meaning: entry 0 is "Bid Size" and entry 66 is
// "Delayed Bid". The "Unknown" at 47 holds the place of the id that is not used, which keeps the
// later names at their own positions.
constexpr std::string_view kTickNames[] = {
    "Bid Size", "Bid", "Ask", "Ask Size", "Last", "Last Size", "High", "Low", "Volume", "Close", "Bid Option",
    "Ask Option", "Last Option", "Model Option", "Open", "13 Week Low", "13 Week High", "26 Week Low",
    "26 Week High", "52 Week Low", "52 Week High", "Average Volume", "Open Interest",
    "Option Historical Volatility", "Option Implied Volatility", "Option Bid Exchange", "Option Ask Exchange",
    "Option Call Open Interest", "Option Put Open Interest", "Option Call Volume", "Option Put Volume",
    "Index Future Premium", "Bid Exchange", "Ask Exchange", "Auction Volume", "Auction Price", "Auction Imbalance",
    "Mark Price", "Bid EFP Computation", "Ask EFP Computation", "Last EFP Computation", "Open EFP Computation",
    "High EFP Computation", "Low EFP Computation", "Close EFP Computation", "Last Timestamp", "Shortable",
    "Unknown", "RT Volume", "Halted", "Bid Yield", "Ask Yield", "Last Yield", "Custom Option Computation",
    "Trade Count", "Trade Rate", "Volume Rate", "Last RTH Trade", "RT Historical Volatility", "IB Dividends",
    "Bond Factor Multiplier", "Regulatory Imbalance", "News Tick", "Short Term Volume 3 Min",
    "Short Term Volume 5 Min", "Short Term Volume 10 Min", "Delayed Bid", "Delayed Ask", "Delayed Last",
    "Delayed Bid Size", "Delayed Ask Size", "Delayed Last Size", "Delayed High", "Delayed Low", "Delayed Volume",
    "Delayed Close", "Delayed Open", "RT Trade Volume", "Creditman Mark Price", "Creditman Slow Mark Price",
    "Delayed Bid Option", "Delayed Ask Option", "Delayed Last Option", "Delayed Model Option", "Last Exchange",
    "Last Reg Time", "Futures Open Interest", "Average Option Volume", "Delayed Last Timestamp",
    "Shortable Shares", "Delayed Halted", "Reuters2 Mutual Funds", "ETF NAV Close", "ETF NAV Prior Close",
    "ETF NAV Bid", "ETF NAV Ask", "ETF NAV Last", "ETF Frozen NAV Last", "ETF NAV High", "ETF NAV Low",
    "Social Market Analytics", "Estimated IPO Midpoint", "Final IPO Last", "Delayed Yield Bid",
    "Delayed Yield Ask", "Odd Lot Bid", "Odd Lot Ask", "Odd Lot Bid Size", "Odd Lot Ask Size",
    "Odd Lot Bid Exchange", "Odd Lot Ask Exchange"};
// Ids 0 to 110 need 111 names. The bound 110 is written out again in tick_type_from_id and
// market_tick_type_name, so all three change together. A lost or extra name stops the build; two
// swapped names do not.
static_assert(std::size(kTickNames) == 111);

// An absent mask counts as 0 and clears all three flags. Higher bits are ignored: 5 sets bit0 and
// bit2, and so does 13.
TickAttributes attributes_of(const std::optional<std::int32_t>& mask) {
  const std::int32_t bits = mask.value_or(0);
  return TickAttributes{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
}

}  // namespace

// The range is tested on the full 32-bit id, before the cast to eight bits; otherwise 256 would
// wrap to 0 and pass for "Bid Size". A refused id gives the default value, whose id is 255.
MarketTickType tick_type_from_id(std::int32_t id) {
  if (id < 0 || id > 110 || id == 47) return MarketTickType{};
  return MarketTickType{static_cast<std::uint8_t>(id)};
}

std::string_view market_tick_type_name(MarketTickType type) {
  // The id is a public field that defaults to 255, so it is bounded here before it indexes the
  // table.
  if (type.id > 110) return "Unknown";
  return kTickNames[type.id];
}

// The pairs follow no single offset: Bid 1 goes with 0, Ask 2 with 3, and the delayed prices 66 to
// 68 with the id three higher. A price such as High (6) has no pair, and decode_market_data_item
// then reports the price alone.
std::optional<MarketTickType> size_tick_type(MarketTickType price_type) {
  switch (price_type.id) {
    case 1: return MarketTickType{0};
    case 2: return MarketTickType{3};
    case 4: return MarketTickType{5};
    case 66: return MarketTickType{69};
    case 67: return MarketTickType{70};
    case 68: return MarketTickType{71};
    default: return std::nullopt;
  }
}

Bytes encode_market_data_type(std::int32_t market_data_type) {
  return encode_request(OutgoingMessageId::RequestMarketDataType, encode_id_only(market_data_type));
}

std::expected<void, TwsError> tws_market_data_type(TwsApiClient& client, std::int32_t market_data_type) {
  // The version check comes first, so a server that fails it is sent nothing and the caller gets
  // the check's error.
  if (auto checked = client.check_server_version(55, "It does not support market data type requests."); !checked) {
    return checked;
  }
  return client.send_message(encode_market_data_type(market_data_type));
}

Bytes encode_request_market_data(std::int32_t request_id, const TwsContract& contract,
                                 const std::vector<std::string>& generic_tick_names, bool snapshot,
                                 bool regulatory_snapshot) {
  // The converted contract selects the overload that takes the wire form, so this call does not
  // recurse.
  return encode_request_market_data(request_id, contract_to_proto(contract), generic_tick_names, snapshot,
                                    regulatory_snapshot);
}

// Handed to the subscription as its cancel encoder, which is why the id is optional. Without an id
// no stream can be named, so the result is an error and no message is built.
std::expected<Bytes, TwsError> cancel_market_data(std::optional<std::int32_t> request_id) {
  if (!request_id) return std::unexpected(TwsError(TwsError::InvalidArgument{"Request ID required"}));
  return encode_cancel_market_data(*request_id);
}

// `message` must already be encoded with the same `request_id`, since the id is registered here
// separately from the bytes. The message is consumed, and a failed request passes its error on
// without creating a typed subscription.
std::expected<TypedSubscription<MarketDataItem>, TwsError> market_data_request_with_id(TwsApiClient& client,
                                                                                       std::int32_t request_id,
                                                                                       Bytes message) {
  auto subscription = client.request_with_id(request_id, std::move(message));
  if (!subscription) return std::unexpected(subscription.error());
  return TypedSubscription<MarketDataItem>(std::move(subscription->subscription), client.bus_handle(),
                                           decode_market_data_item, cancel_market_data);
}

std::expected<TypedSubscription<MarketDataItem>, TwsError> tws_request_market_data(const MarketDataParams& params) {
  if (!params.client) return std::unexpected(TwsError(TwsError::InvalidArgument{"market data request without a client"}));
  TwsApiClient& client = *params.client;
  // One id is taken and used twice, in the encoded body and in the registration, so that answers
  // and the later cancel refer to the same request.
  const std::int32_t request_id = client.take_request_id();
  Bytes message = encode_request_market_data(request_id, params.contract, params.generic_tick_names, params.snapshot,
                                             params.regulatory_snapshot);
  return market_data_request_with_id(client, request_id, std::move(message));
}

// Only the form of the message is checked here, not its kind, so the caller must have established
// that it is an option computation, as decode_market_data_item does.
std::expected<OptionComputation, TwsError> option_computation_from_proto(const ResponseMessage& message) {
  if (!message.is_protobuf()) return std::unexpected(unexpected_response(message));
  auto decoded = decode_tick_option_computation_message(message.body());
  if (!decoded) return std::unexpected(TwsError(decoded.error()));
  const auto& m = *decoded;
  // Each real that is absent or holds the unset marker becomes empty, so a 0 in the result was
  // really sent as 0. The tick attribute keeps its absence, while a missing tick type is read as
  // id 0.
  return OptionComputation{real_or_absent(m.implied_vol), real_or_absent(m.delta),   real_or_absent(m.opt_price),
                           real_or_absent(m.pv_dividend), real_or_absent(m.gamma),   real_or_absent(m.vega),
                           real_or_absent(m.theta),       real_or_absent(m.und_price), m.tick_attrib,
                           tick_type_from_id(m.tick_type.value_or(0))};
}

std::expected<MarketDataItem, TwsError> decode_market_data_item(const ResponseMessage& message) {
  const auto kind = response_message_type(message);
  // The end of a snapshot needs nothing from the body, so it is recognised before the protobuf
  // test and is accepted in text form too.
  if (kind == IM::TickSnapshotEnd) return MarketDataItem{MarketDataItem::SnapshotEnd{}};
  if (!message.is_protobuf()) return std::unexpected(unexpected_response(message));
  switch (kind) {
    case IM::TickPrice: {
      auto m = decode_tick_price_message(message.body());
      if (!m) return std::unexpected(TwsError(m.error()));
      const double price = m->price.value_or(0);
      const MarketTickType type = tick_type_from_id(m->tick_type.value_or(0));
      const TickAttributes attributes = attributes_of(m->attr_mask);
      std::optional<double> size;
      // The size stays empty when the field is absent or its text does not read. Type 1 with price
      // 10.5 and size "200" gives a PriceSize with tick types 1 and 0; with no size, an unreadable
      // one or the unset marker, it gives a plain Price.
      if (m->size) size = parse_decimal_text(*m->size);
      const auto paired = size_tick_type(type);
      if (size && *size != kUnsetReal && paired) {
        return MarketDataItem{MarketDataItem::PriceSize{type, *paired, price, *size, attributes}};
      }
      return MarketDataItem{MarketDataItem::Price{type, price, attributes}};
    }
    case IM::TickSize: {
      auto m = decode_tick_size_message(message.body());
      if (!m) return std::unexpected(TwsError(m.error()));
      // An absent size and an unreadable one both become 0, so the item alone does not tell them
      // apart.
      const double size = m->size ? parse_decimal_text(*m->size).value_or(0) : 0;
      return MarketDataItem{MarketDataItem::Size{tick_type_from_id(m->tick_type.value_or(0)), size}};
    }
    case IM::TickString: {
      auto m = decode_tick_string_message(message.body());
      if (!m) return std::unexpected(TwsError(m.error()));
      return MarketDataItem{
          MarketDataItem::Text{tick_type_from_id(m->tick_type.value_or(0)), m->value.value_or(std::string())}};
    }
    case IM::TickGeneric: {
      auto m = decode_tick_generic_message(message.body());
      if (!m) return std::unexpected(TwsError(m.error()));
      return MarketDataItem{MarketDataItem::Generic{tick_type_from_id(m->tick_type.value_or(0)), m->value.value_or(0)}};
    }
    case IM::TickOptionComputation: {
      auto computation = option_computation_from_proto(message);
      if (!computation) return std::unexpected(computation.error());
      return MarketDataItem{std::move(*computation)};
    }
    case IM::MarketDataType: {
      auto m = decode_market_data_type_message(message.body());
      if (!m) return std::unexpected(TwsError(m.error()));
      // Values outside 0 to 4 are folded to 0, which keeps the range promised by the item: 3 stays
      // 3, while 7 and -1 become 0.
      const std::int32_t type = m->market_data_type.value_or(0);
      return MarketDataItem{MarketDataItem::MarketDataType{type >= 0 && type <= 4 ? type : 0}};
    }
    case IM::TickReqParams: {
      auto m = decode_tick_req_params_message(message.body());
      if (!m) return std::unexpected(TwsError(m.error()));
      const double min_tick = m->min_tick ? parse_decimal_text(*m->min_tick).value_or(0) : 0;
      return MarketDataItem{MarketDataItem::RequestParameters{m->bbo_exchange.value_or(std::string()), min_tick,
                                                              m->snapshot_permissions.value_or(0)}};
    }
    // Kinds without a branch are reported as errors that carry the message's bounded debug form,
    // not skipped.
    default:
      return std::unexpected(unexpected_response(message));
  }
}

}  // namespace kestrova::tws
