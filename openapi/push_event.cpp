/*
 * Decodes the server's push bodies into PushEvent values and writes the push types as debug text.
 * parse_push_message chooses the decoder by command code, converts the decoded message and returns
 * the event with its tag. The debug_text overloads nest: the one for PushEvent visits the detail
 * and calls the overload of the type it holds, which renders its lists through list_text. The
 * functions share no state, so calls need no order.
 */
#include "openapi/push_event.h"

#include "base/debug_text.h"
#include "openapi/quote_proto.h"

namespace kestrova::openapi {
namespace {

// Joins the items' debug texts in brackets: no items give [], items a and b give [a, b]. The
// debug_text overload follows from the element type.
template <class T>
std::string list_text(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_text(items[i]);
  }
  return out + "]";
}

}  // namespace

std::string period_debug_name(std::int32_t period) {
  if (auto name = quote_proto::enum_name(static_cast<quote_proto::Period>(period))) return std::string(*name);
  return std::to_string(period);
}

std::string debug_text(const PushDepth& v) {
  return "PushDepth { asks: " + list_text(v.asks) + ", bids: " + list_text(v.bids) + " }";
}

std::string debug_text(const PushBrokers& v) {
  return "PushBrokers { ask_brokers: " + list_text(v.ask_brokers) + ", bid_brokers: " + list_text(v.bid_brokers) +
         " }";
}

std::string debug_text(const PushTrades& v) { return "PushTrades { trades: " + list_text(v.trades) + " }"; }

std::string debug_text(const PushCandlestick& v) {
  return "PushCandlestick { period: " + period_debug_name(v.period) + ", candlestick: " + debug_text(v.candlestick) +
         ", is_confirmed: " + (v.is_confirmed ? "true" : "false") + " }";
}

std::string debug_text(const PushEvent& v) {
  // Has one overload for each alternative of PushEventDetail, so std::visit stops compiling when
  // the variant gains a type that is not handled here. Each adds the label that stands before the
  // detail's own text.
  struct Detail {
    std::string operator()(const PushQuote& d) const { return "Quote(" + debug_text(d) + ")"; }
    std::string operator()(const PushDepth& d) const { return "Depth(" + debug_text(d) + ")"; }
    std::string operator()(const PushBrokers& d) const { return "Brokers(" + debug_text(d) + ")"; }
    std::string operator()(const PushTrades& d) const { return "Trade(" + debug_text(d) + ")"; }
    std::string operator()(const PushCandlestick& d) const { return "Candlestick(" + debug_text(d) + ")"; }
  };
  return "PushEvent { sequence: " + std::to_string(v.sequence) + ", symbol: " + base::debug_quote(v.symbol) +
         ", detail: " + std::visit(Detail{}, v.detail) + " }";
}

std::expected<std::pair<PushEvent, std::optional<PushQuoteTag>>, OpenApiError> parse_push_message(
    std::uint8_t command, std::span<const std::uint8_t> body) {
  using Result = std::pair<PushEvent, std::optional<PushQuoteTag>>;
  // Wraps a decoder's error in an OpenApiError; a conversion error already is one and is passed on
  // unchanged.
  auto decode_failed = [](ProtobufDecodeError e) { return std::unexpected(OpenApiError{std::move(e)}); };
  switch (command) {
    case static_cast<std::uint8_t>(quote_proto::Command::PushQuoteData): {
      auto msg = quote_proto::decode_push_quote(body);
      if (!msg) return decode_failed(std::move(msg.error()));
      // Sequence and symbol are taken first, because the conversion below consumes the whole
      // message. The empty detail is a default PushQuote, replaced once the conversion succeeds.
      PushEvent event{msg->sequence, std::move(msg->symbol), {}};
      auto quote = convert_push_quote(std::move(*msg));
      if (!quote) return std::unexpected(std::move(quote.error()));
      event.detail = std::move(quote->first);
      return Result{std::move(event), quote->second};
    }
    case static_cast<std::uint8_t>(quote_proto::Command::PushDepthData): {
      auto msg = quote_proto::decode_push_depth(body);
      if (!msg) return decode_failed(std::move(msg.error()));
      PushDepth depth{convert_depth_list(std::move(msg->ask)), convert_depth_list(std::move(msg->bid))};
      return Result{PushEvent{msg->sequence, std::move(msg->symbol), std::move(depth)}, std::nullopt};
    }
    case static_cast<std::uint8_t>(quote_proto::Command::PushBrokersData): {
      auto msg = quote_proto::decode_push_brokers(body);
      if (!msg) return decode_failed(std::move(msg.error()));
      PushBrokers brokers;
      // Each group of the message is converted on its own, in the order received; an empty list
      // stays empty.
      for (auto& b : msg->ask_brokers) brokers.ask_brokers.push_back(convert_brokers(std::move(b)));
      for (auto& b : msg->bid_brokers) brokers.bid_brokers.push_back(convert_brokers(std::move(b)));
      return Result{PushEvent{msg->sequence, std::move(msg->symbol), std::move(brokers)}, std::nullopt};
    }
    case static_cast<std::uint8_t>(quote_proto::Command::PushTradeData): {
      auto msg = quote_proto::decode_push_trade(body);
      if (!msg) return decode_failed(std::move(msg.error()));
      auto trades = convert_push_trades(std::move(msg->trade));
      // A failed conversion returns its own error, and no event is built.
      if (!trades) return std::unexpected(std::move(trades.error()));
      return Result{PushEvent{msg->sequence, std::move(msg->symbol), PushTrades{std::move(*trades)}}, std::nullopt};
    }
    default: return std::unexpected(OpenApiError{openapi_error::UnknownCommand{command}});
  }
}

}  // namespace kestrova::openapi
