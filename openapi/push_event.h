// What the quote side hands its caller on the push channel: the server's quote, depth, broker and trade
// pushes, converted, and the candlestick events the client makes itself from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "openapi/error.h"
#include "openapi/packet.h"
#include "openapi/quote_types.h"

namespace kestrova::openapi {

struct PushDepth {
  std::vector<Depth> asks;
  std::vector<Depth> bids;
  friend bool operator==(const PushDepth&, const PushDepth&) = default;
};

struct PushBrokers {
  std::vector<Brokers> ask_brokers;
  std::vector<Brokers> bid_brokers;
  friend bool operator==(const PushBrokers&, const PushBrokers&) = default;
};

struct PushTrades {
  std::vector<Trade> trades;
  friend bool operator==(const PushTrades&, const PushTrades&) = default;
};

struct PushCandlestick {
  std::int32_t period = 0;  // the protocol's period number
  Candlestick candlestick;
  bool is_confirmed = false;
  friend bool operator==(const PushCandlestick&, const PushCandlestick&) = default;
};

using PushEventDetail = std::variant<PushQuote, PushDepth, PushBrokers, PushTrades, PushCandlestick>;

struct PushEvent {
  std::int64_t sequence = 0;  // 0 for candlestick events
  std::string symbol;
  PushEventDetail detail;
  friend bool operator==(const PushEvent&, const PushEvent&) = default;
};

// Debug texts: "PushEvent { sequence: 3, symbol: \"AAPL.US\", detail: Quote(PushQuote { … }) }".
std::string debug_text(const PushDepth& v);
std::string debug_text(const PushBrokers& v);
std::string debug_text(const PushTrades& v);
std::string debug_text(const PushCandlestick& v);
std::string debug_text(const PushEvent& v);
// The period's name ("OneMinute", "Day", …), or its number when it has none.
std::string period_debug_name(std::int32_t period);

// Decodes one push by its command code (101 quote, 102 depth, 103 brokers, 104 trade). The tag comes
// with quote pushes only. Fails with UnknownCommand for any other code, ProtobufDecode for a body that
// is not the message, and ParseField for a conversion failure.
std::expected<std::pair<PushEvent, std::optional<PushQuoteTag>>, OpenApiError> parse_push_message(
    std::uint8_t command, std::span<const std::uint8_t> body);

}  // namespace kestrova::openapi
