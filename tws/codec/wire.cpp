/*
 * Turns TWS socket bytes into messages and back. Received bytes enter a FrameSplitter through
 * feed, next hands out one payload at a time, and decode_frame makes each payload a
 * ResponseMessage, which next_int and next_string then read through the cursor stored in the
 * message. The handshake reply carries no message id and goes through decode_handshake_reply
 * instead. In the other direction encode_handshake builds the opening bytes with their own length,
 * while encode_start_api returns a message that still needs encode_frame. The two name tables
 * serve the debug names, and the incoming one also decides which numbers count as known kinds.
 */
#include "tws/codec/wire.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "base/utf8.h"
#include "tws/codec/requests.h"

namespace kestrova::tws {

namespace {

// The position of an entry is its meaning: -2 is at index 0, 0 at index 2 and 111 at index 113. An
// empty string keeps the later names in place and makes its number read as NotValid, so filling or
// blanking a slot changes decoding as well as printing.
constexpr std::string_view kIncomingNames[] = {
    // index = kind + 2, kinds -2 .. 111; empty = no kind
    "Shutdown", "NotValid", "", "TickPrice", "TickSize", "OrderStatus", "Error", "OpenOrder", "AccountValue",
    "PortfolioValue", "AccountUpdateTime", "NextValidId", "ContractData", "ExecutionData", "MarketDepth",
    "MarketDepthL2", "NewsBulletins", "ManagedAccounts", "ReceiveFA", "HistoricalData", "BondContractData",
    "ScannerParameters", "ScannerData", "TickOptionComputation",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",  // 22..44
    "TickGeneric", "TickString", "TickEFP", "", "CurrentTime", "RealTimeBars", "FundamentalData",
    "ContractDataEnd", "OpenOrderEnd", "AccountDownloadEnd", "ExecutionDataEnd", "DeltaNeutralValidation",
    "TickSnapshotEnd", "MarketDataType", "CommissionsReport", "", "Position", "PositionEnd", "AccountSummary",
    "AccountSummaryEnd", "VerifyMessageApi", "VerifyCompleted", "DisplayGroupList", "DisplayGroupUpdated",
    "VerifyAndAuthMessageApi", "VerifyAndAuthCompleted", "PositionMulti", "PositionMultiEnd",
    "AccountUpdateMulti", "AccountUpdateMultiEnd", "SecurityDefinitionOptionParameter",
    "SecurityDefinitionOptionParameterEnd", "SoftDollarTier", "FamilyCodes", "SymbolSamples",
    "MktDepthExchanges", "TickReqParams", "SmartComponents", "NewsArticle", "TickNews", "NewsProviders",
    "HistoricalNews", "HistoricalNewsEnd", "HeadTimestamp", "HistogramData", "HistoricalDataUpdate",
    "RerouteMktDataReq", "RerouteMktDepthReq", "MarketRule", "PnL", "PnLSingle", "HistoricalTick",
    "HistoricalTickBidAsk", "HistoricalTickLast", "TickByTick", "OrderBound", "CompletedOrder",
    "CompletedOrdersEnd", "ReplaceFAEnd", "WshMetaData", "WshEventData", "HistoricalSchedule", "UserInfo",
    "HistoricalDataEnd", "CurrentTimeInMillis", "ConfigResponse", "UpdateConfigResponse",
};
// Catches a missing or surplus entry, which would shift every later name. Two swapped names would
// still pass.
static_assert(std::size(kIncomingNames) == 114);

// Kind 1 is at index 0 and kind 109 at index 108. The unused kinds 26 to 48 and 60 hold empty
// strings, which outgoing_message_name returns as they are.
constexpr std::string_view kOutgoingNames[] = {
    // index = kind - 1, kinds 1 .. 109; empty = no kind
    "RequestMarketData", "CancelMarketData", "PlaceOrder", "CancelOrder", "RequestOpenOrders",
    "RequestAccountData", "RequestExecutions", "RequestIds", "RequestContractData", "RequestMarketDepth",
    "CancelMarketDepth", "RequestNewsBulletins", "CancelNewsBulletin", "ChangeServerLog",
    "RequestAutoOpenOrders", "RequestAllOpenOrders", "RequestManagedAccounts", "RequestFA", "ReplaceFA",
    "RequestHistoricalData", "ExerciseOptions", "RequestScannerSubscription", "CancelScannerSubscription",
    "RequestScannerParameters", "CancelHistoricalData",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",  // 26..48
    "RequestCurrentTime", "RequestRealTimeBars", "CancelRealTimeBars", "RequestFundamentalData",
    "CancelFundamentalData", "ReqCalcImpliedVolat", "ReqCalcOptionPrice", "CancelImpliedVolatility",
    "CancelOptionPrice", "RequestGlobalCancel", "RequestMarketDataType", "", "RequestPositions",
    "RequestAccountSummary", "CancelAccountSummary", "CancelPositions", "VerifyRequest", "VerifyMessage",
    "QueryDisplayGroups", "SubscribeToGroupEvents", "UpdateDisplayGroup", "UnsubscribeFromGroupEvents",
    "StartApi", "VerifyAndAuthRequest", "VerifyAndAuthMessage", "RequestPositionsMulti", "CancelPositionsMulti",
    "RequestAccountUpdatesMulti", "CancelAccountUpdatesMulti", "RequestSecurityDefinitionOptionalParameters",
    "RequestSoftDollarTiers", "RequestFamilyCodes", "RequestMatchingSymbols", "RequestMktDepthExchanges",
    "RequestSmartComponents", "RequestNewsArticle", "RequestNewsProviders", "RequestHistoricalNews",
    "RequestHeadTimestamp", "RequestHistogramData", "CancelHistogramData", "CancelHeadTimestamp",
    "RequestMarketRule", "RequestPnL", "CancelPnL", "RequestPnLSingle", "CancelPnLSingle",
    "RequestHistoricalTicks", "RequestTickByTickData", "CancelTickByTickData", "RequestCompletedOrders",
    "RequestWshMetaData", "CancelWshMetaData", "RequestWshEventData", "CancelWshEventData", "RequestUserInfo",
    "RequestCurrentTimeInMillis", "CancelContractData", "CancelHistoricalTicks", "ReqConfig", "UpdateConfig",
};
static_assert(std::size(kOutgoingNames) == 109);

// Reads exactly four bytes, so callers check the size first. Each byte is widened to unsigned
// before the shift, because shifting a byte of 0x80 or more by 24 would not fit a signed int. The
// bytes 00 00 01 0F give 271. Callers reading a length cast the result back to unsigned.
std::int32_t read_be32(const std::uint8_t* p) {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
                                   (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]));
}

}  // namespace

IncomingMessageId incoming_message_id_from_number(std::int32_t number) {
  // The range check must come before the table lookup, since the number can come straight from a
  // received message and is used as an index.
  if (number < -2 || number > 111) return IncomingMessageId::NotValid;
  if (kIncomingNames[number + 2].empty()) return IncomingMessageId::NotValid;
  return static_cast<IncomingMessageId>(number);
}

std::string_view incoming_message_name(IncomingMessageId id) {
  const auto n = static_cast<std::int32_t>(id);
  // The enum has a fixed underlying type, so a cast can give it any 32-bit value. The same bounds
  // are therefore checked here before indexing.
  if (n < -2 || n > 111 || kIncomingNames[n + 2].empty()) return "NotValid";
  return kIncomingNames[n + 2];
}

std::string_view outgoing_message_name(OutgoingMessageId id) {
  const auto n = static_cast<std::int32_t>(id);
  if (n < 1 || n > 109) return {};
  return kOutgoingNames[n - 1];
}

namespace {

// The debug form, written piece by piece to `out` (a std::string or a base::BoundedText).
template <class Out>
void write_debug(const ResponseMessage& message, Out& out) {
  // The pieces are appended one after another so that the same code can fill a plain string or a
  // BoundedText. The loops visit every field and body byte in both cases; what is kept is up to
  // the output type.
  out += "ResponseMessage { i: ";
  out += std::to_string(message.i);
  out += ", fields: [";
  for (std::size_t k = 0; k < message.fields.size(); ++k) {
    if (k) out += ", ";
    out += debug_quote(message.fields[k]);
  }
  out += "], raw_bytes: ";
  if (message.raw_bytes) {
    out += "Some([";
    // A byte needs at most three digits, so to_chars cannot run out of room here, and no string is
    // allocated for each body byte.
    char digits[8];
    for (std::size_t k = 0; k < message.raw_bytes->size(); ++k) {
      if (k) out += ", ";
      const auto written = std::to_chars(digits, digits + sizeof digits, (*message.raw_bytes)[k]);
      out += std::string_view(digits, static_cast<std::size_t>(written.ptr - digits));
    }
    out += "])";
  } else {
    out += "None";
  }
  out += " }";
}

}  // namespace

std::string ResponseMessage::debug() const {
  std::string text;
  write_debug(*this, text);
  return text;
}

std::string ResponseMessage::bounded_debug(std::size_t limit) const {
  base::BoundedText text(limit);
  write_debug(*this, text);
  return text.str();
}

// The length covers the version text alone, not the four bytes before it. For versions 213 and 225
// the text is "v213..225", nine characters, so the length bytes are 00 00 00 09.
Bytes encode_handshake(std::uint32_t min_version, std::uint32_t max_version) {
  const std::string version = std::string("v").append(std::to_string(min_version)).append("..").append(std::to_string(max_version));
  spdlog::debug("Handshake version: {}", version);
  Bytes out{0x41, 0x50, 0x49, 0x00};
  put_be32(out, static_cast<std::uint32_t>(version.size()));
  out.insert(out.end(), version.begin(), version.end());
  return out;
}

// The length does not count its own four bytes: a 10-byte payload becomes 14 bytes starting with
// 00 00 00 0A. An empty payload gives four zero bytes.
Bytes encode_frame(ByteView payload) {
  Bytes out;
  out.reserve(payload.size() + 4);
  put_be32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::expected<std::uint32_t, TwsError> frame_length_from_header(std::span<const std::uint8_t, 4> header) {
  // Comparing as unsigned matters: FF FF FF FF would be -1 as a signed number and pass the limit,
  // but here it is 4294967295 and is refused. A length equal to the limit is accepted.
  const auto length = static_cast<std::uint32_t>(read_be32(header.data()));
  if (length > kMaxFrameLength) {
    return std::unexpected(TwsError(IoError{IoErrorKind::InvalidData, "announced frame length " + std::to_string(length) +
                                                                          " exceeds the limit of " +
                                                                          std::to_string(kMaxFrameLength) + " bytes"}));
  }
  return length;
}

void FrameSplitter::feed(ByteView bytes) {
  if (failure_) return;
  // Drop consumed bytes before growing, so the buffer holds at most one frame and the new bytes.
  if (start_ > 0 && (start_ >= buffer_.size() / 2 || start_ == buffer_.size())) {
    // Moving the unread tail only once about half the buffer is consumed keeps the bytes moved in
    // proportion to the bytes already read. With 100 bytes buffered, a start_ of 30 leaves them in
    // place, while 50 moves the last 50 to the front.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  // Room for the rest of a frame whose length is known, at once rather than by doubling.
  if (buffer_.size() - start_ >= 4) {
    const auto length = static_cast<std::uint32_t>(read_be32(buffer_.data() + start_));
    // An oversized length reserves nothing here and is reported by next. Only bytes from earlier
    // calls are looked at, so a header arriving in this call takes effect at the following feed.
    if (length <= max_length_) buffer_.reserve(std::max(buffer_.capacity(), start_ + 4 + std::size_t{length}));
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// One feed may complete several frames, so callers repeat this until it gives std::nullopt. The
// header is read again on each call, and nothing is consumed until the whole payload is there.
std::expected<std::optional<Bytes>, TwsError> FrameSplitter::next() {
  if (failure_) return std::unexpected(*failure_);
  const std::size_t available = buffer_.size() - start_;
  if (available < 4) return std::optional<Bytes>();
  const auto length = static_cast<std::uint32_t>(read_be32(buffer_.data() + start_));
  if (length > max_length_) {
    failure_ = TwsError(IoError{IoErrorKind::InvalidData, "announced frame length " + std::to_string(length) +
                                                              " exceeds the limit of " + std::to_string(max_length_) +
                                                              " bytes"});
    return std::unexpected(*failure_);
  }
  // The subtraction cannot wrap, because at least four bytes are known to be available. A length
  // of 10 waits until 14 bytes are buffered; a length of 0 passes at once and yields an empty
  // payload.
  if (available - 4 < length) return std::optional<Bytes>();
  if (start_ == 0 && buffer_.size() == 4 + std::size_t{length}) {
    // The buffer holds this frame alone: it becomes the payload, without a copy of a large frame.
    Bytes payload = std::move(buffer_);
    // A moved-from vector has no guaranteed content, so the buffer is made empty explicitly.
    // start_ is already 0 on this path.
    buffer_ = Bytes();
    payload.erase(payload.begin(), payload.begin() + 4);
    return std::optional<Bytes>(std::move(payload));
  }
  const auto* begin = buffer_.data() + start_ + 4;
  Bytes payload(begin, begin + length);
  // Consuming only moves start_. With payloads of 3 and 5 bytes buffered together, 16 bytes in
  // all, the first call leaves start_ at 7 and the second brings it to 16, where the buffer is
  // emptied.
  start_ += 4 + length;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return std::optional<Bytes>(std::move(payload));
}

std::string utf8_lossy(ByteView bytes) {
  return base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<std::string> decode_text_fields(ByteView body) {
  // Split at the NUL bytes first, then each field made text: a NUL ends any broken sequence before
  // it, so this is the whole body made text and split, without a copy of the whole.
  std::vector<std::string> fields;
  std::size_t start = 0;
  // The bytes "a", NUL, NUL, "b" give "a", "" and "b": start goes 0, 2, 3, and the missing NUL
  // after "b" ends the loop. An empty body gives no fields.
  while (start < body.size()) {
    const auto* from = body.data() + start;
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(from, 0, body.size() - start));
    const std::size_t length = nul ? static_cast<std::size_t>(nul - from) : body.size() - start;
    fields.push_back(utf8_lossy(body.subspan(start, length)));
    if (!nul) break;
    start += length + 1;
  }
  return fields;
}

std::expected<ResponseMessage, TwsError> decode_frame(ByteView payload) {
  if (payload.size() < 4) {
    return std::unexpected(TwsError(IoError{IoErrorKind::InvalidData,
                                            "message of " + std::to_string(payload.size()) +
                                                " bytes is shorter than its 4-byte message id"}));
  }
  const std::int32_t id = read_be32(payload.data());
  const ByteView body = payload.subspan(4);
  ResponseMessage message;
  // An id of 209 is protobuf kind 9, while 200 itself and negative ids such as -2 take the text
  // path. The kind goes into field 0 on both paths, so response_message_type need not know the
  // body format.
  if (id > kProtobufIdOffset) {
    const std::int32_t kind = id - kProtobufIdOffset;
    message.fields.push_back(std::to_string(kind));
    message.raw_bytes = Bytes(body.begin(), body.end());
    spdlog::debug("<- protobuf msg_id={}", kind);
  } else {
    message.fields.push_back(std::to_string(id));
    auto body_fields = decode_text_fields(body);
    message.fields.insert(message.fields.end(), std::make_move_iterator(body_fields.begin()),
                          std::make_move_iterator(body_fields.end()));
    // The level is tested first because converting and quoting the body is costly and would
    // otherwise happen for every text message.
    if (spdlog::should_log(spdlog::level::debug)) {
      spdlog::debug("<- {}", bounded_quote(utf8_lossy(body), kLoggedMessageLimit));
    }
  }
  return message;
}

// Field 0 is the first field of the reply here and not a kind, so response_message_type does not
// apply to the result.
ResponseMessage decode_handshake_reply(ByteView payload) {
  ResponseMessage message;
  message.fields = decode_text_fields(payload);
  return message;
}

// A message without fields, a field 0 that is no number and an unknown number all end as NotValid;
// there is no separate error. The cursor is not touched.
IncomingMessageId response_message_type(const ResponseMessage& message) {
  if (message.fields.empty()) return IncomingMessageId::NotValid;
  const auto number = parse_i32(message.fields[0]);
  if (!number) return IncomingMessageId::NotValid;
  return incoming_message_id_from_number(*number);
}

std::expected<std::int32_t, TwsError> next_int(ResponseMessage& message) {
  if (message.i >= message.fields.size()) {
    return std::unexpected(TwsError(TwsError::Parse{message.i, "", "expected int and found end of message"}));
  }
  const std::string& field = message.fields[message.i];
  // The cursor moves on before parsing, so a bad field is consumed. If field 1 is not a number,
  // the error carries index 2 and the next read takes field 2. At the end of the message the
  // cursor stays put.
  message.i += 1;
  IntParseError error;
  const auto value = parse_i32(field, &error);
  if (!value) return std::unexpected(TwsError(TwsError::Parse{message.i, field, error.display()}));
  return *value;
}

std::expected<std::string, TwsError> next_string(ResponseMessage& message) {
  if (message.i >= message.fields.size()) {
    return std::unexpected(TwsError(TwsError::Parse{message.i, "", "expected string and found end of message"}));
  }
  // An empty field is returned as an empty string and is not an error. Decoding leaves the cursor
  // at 0, so the first read of a decoded frame returns the kind.
  return message.fields[message.i++];
}

Bytes encode_start_api(std::int32_t client_id) {
  return encode_request(OutgoingMessageId::StartApi,
                        encode_start_api_body(proto::StartApiRequest{client_id, std::nullopt}));
}

}  // namespace kestrova::tws
