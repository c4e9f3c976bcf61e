#pragma once
// The bytes of the TWS API socket protocol: the version handshake, length-prefixed frames, the
// 4-byte message id of every message, text and protobuf bodies, the received message record and
// its field readers, and the numbering of response and request kinds.
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tws/codec/errors.h"
#include "tws/codec/proto_wire.h"

namespace kestrova::tws {

inline constexpr std::uint32_t kMinClientVersion = 213;
inline constexpr std::uint32_t kMaxClientVersion = 225;
// Message ids above this carry a protobuf body; the kind is the id minus this.
inline constexpr std::int32_t kProtobufIdOffset = 200;
// The largest frame payload accepted from the server. A larger announced length is a protocol
// error, never an allocation.
inline constexpr std::uint32_t kMaxFrameLength = 16u * 1024u * 1024u;
// How much of a message's debug form a log line shows: an ordinary message of a few hundred bytes
// whole (a body byte takes up to five characters), a huge frame from the peer only in part.
inline constexpr std::size_t kLoggedMessageLimit = 2048;

enum class IncomingMessageId : std::int32_t {
  Shutdown = -2, NotValid = -1, TickPrice = 1, TickSize = 2, OrderStatus = 3, Error = 4, OpenOrder = 5,
  AccountValue = 6, PortfolioValue = 7, AccountUpdateTime = 8, NextValidId = 9, ContractData = 10,
  ExecutionData = 11, MarketDepth = 12, MarketDepthL2 = 13, NewsBulletins = 14, ManagedAccounts = 15,
  ReceiveFA = 16, HistoricalData = 17, BondContractData = 18, ScannerParameters = 19, ScannerData = 20,
  TickOptionComputation = 21, TickGeneric = 45, TickString = 46, TickEFP = 47, CurrentTime = 49,
  RealTimeBars = 50, FundamentalData = 51, ContractDataEnd = 52, OpenOrderEnd = 53, AccountDownloadEnd = 54,
  ExecutionDataEnd = 55, DeltaNeutralValidation = 56, TickSnapshotEnd = 57, MarketDataType = 58,
  CommissionsReport = 59, Position = 61, PositionEnd = 62, AccountSummary = 63, AccountSummaryEnd = 64,
  VerifyMessageApi = 65, VerifyCompleted = 66, DisplayGroupList = 67, DisplayGroupUpdated = 68,
  VerifyAndAuthMessageApi = 69, VerifyAndAuthCompleted = 70, PositionMulti = 71, PositionMultiEnd = 72,
  AccountUpdateMulti = 73, AccountUpdateMultiEnd = 74, SecurityDefinitionOptionParameter = 75,
  SecurityDefinitionOptionParameterEnd = 76, SoftDollarTier = 77, FamilyCodes = 78, SymbolSamples = 79,
  MktDepthExchanges = 80, TickReqParams = 81, SmartComponents = 82, NewsArticle = 83, TickNews = 84,
  NewsProviders = 85, HistoricalNews = 86, HistoricalNewsEnd = 87, HeadTimestamp = 88, HistogramData = 89,
  HistoricalDataUpdate = 90, RerouteMktDataReq = 91, RerouteMktDepthReq = 92, MarketRule = 93, PnL = 94,
  PnLSingle = 95, HistoricalTick = 96, HistoricalTickBidAsk = 97, HistoricalTickLast = 98, TickByTick = 99,
  OrderBound = 100, CompletedOrder = 101, CompletedOrdersEnd = 102, ReplaceFAEnd = 103, WshMetaData = 104,
  WshEventData = 105, HistoricalSchedule = 106, UserInfo = 107, HistoricalDataEnd = 108,
  CurrentTimeInMillis = 109, ConfigResponse = 110, UpdateConfigResponse = 111,
};

enum class OutgoingMessageId : std::int32_t {
  RequestMarketData = 1, CancelMarketData = 2, PlaceOrder = 3, CancelOrder = 4, RequestOpenOrders = 5,
  RequestAccountData = 6, RequestExecutions = 7, RequestIds = 8, RequestContractData = 9,
  RequestMarketDepth = 10, CancelMarketDepth = 11, RequestNewsBulletins = 12, CancelNewsBulletin = 13,
  ChangeServerLog = 14, RequestAutoOpenOrders = 15, RequestAllOpenOrders = 16, RequestManagedAccounts = 17,
  RequestFA = 18, ReplaceFA = 19, RequestHistoricalData = 20, ExerciseOptions = 21,
  RequestScannerSubscription = 22, CancelScannerSubscription = 23, RequestScannerParameters = 24,
  CancelHistoricalData = 25, RequestCurrentTime = 49, RequestRealTimeBars = 50, CancelRealTimeBars = 51,
  RequestFundamentalData = 52, CancelFundamentalData = 53, ReqCalcImpliedVolat = 54, ReqCalcOptionPrice = 55,
  CancelImpliedVolatility = 56, CancelOptionPrice = 57, RequestGlobalCancel = 58, RequestMarketDataType = 59,
  RequestPositions = 61, RequestAccountSummary = 62, CancelAccountSummary = 63, CancelPositions = 64,
  VerifyRequest = 65, VerifyMessage = 66, QueryDisplayGroups = 67, SubscribeToGroupEvents = 68,
  UpdateDisplayGroup = 69, UnsubscribeFromGroupEvents = 70, StartApi = 71, VerifyAndAuthRequest = 72,
  VerifyAndAuthMessage = 73, RequestPositionsMulti = 74, CancelPositionsMulti = 75,
  RequestAccountUpdatesMulti = 76, CancelAccountUpdatesMulti = 77, RequestSecurityDefinitionOptionalParameters = 78,
  RequestSoftDollarTiers = 79, RequestFamilyCodes = 80, RequestMatchingSymbols = 81,
  RequestMktDepthExchanges = 82, RequestSmartComponents = 83, RequestNewsArticle = 84,
  RequestNewsProviders = 85, RequestHistoricalNews = 86, RequestHeadTimestamp = 87, RequestHistogramData = 88,
  CancelHistogramData = 89, CancelHeadTimestamp = 90, RequestMarketRule = 91, RequestPnL = 92, CancelPnL = 93,
  RequestPnLSingle = 94, CancelPnLSingle = 95, RequestHistoricalTicks = 96, RequestTickByTickData = 97,
  CancelTickByTickData = 98, RequestCompletedOrders = 99, RequestWshMetaData = 100, CancelWshMetaData = 101,
  RequestWshEventData = 102, CancelWshEventData = 103, RequestUserInfo = 104, RequestCurrentTimeInMillis = 105,
  CancelContractData = 106, CancelHistoricalTicks = 107, ReqConfig = 108, UpdateConfig = 109,
};

// The kind a number names; NotValid for 0, the empty slots and anything outside -2..111.
IncomingMessageId incoming_message_id_from_number(std::int32_t number);
// The kind's name as debug forms print it ("NextValidId"); "NotValid" for NotValid.
std::string_view incoming_message_name(IncomingMessageId id);
// The request's name ("RequestIds"); empty for a number that names no request.
std::string_view outgoing_message_name(OutgoingMessageId id);

// One received message.
struct ResponseMessage {
  // Field 0 is the kind in decimal; a text message's body fields follow; a protobuf message has
  // only field 0.
  std::vector<std::string> fields;
  // The protobuf body (present, possibly empty, for a protobuf message); absent for text.
  std::optional<Bytes> raw_bytes;
  // Cursor of next_int / next_string.
  std::size_t i = 0;

  bool is_protobuf() const { return raw_bytes.has_value(); }
  ByteView body() const { return raw_bytes ? ByteView(*raw_bytes) : ByteView(); }
  // ResponseMessage { i: 0, fields: ["4", "a"], raw_bytes: Some([8, 1]) }
  std::string debug() const;
  // bounded_quote(debug(), limit), made without the whole debug form: for log lines and error
  // texts, where a frame of 16 MiB must not become a text four times its size.
  std::string bounded_debug(std::size_t limit = 200) const;
  bool operator==(const ResponseMessage&) const = default;
};

// "API\0" followed by the frame of the version text "v<min>..<max>".
Bytes encode_handshake(std::uint32_t min_version, std::uint32_t max_version);

// 4-byte big-endian length followed by the payload.
Bytes encode_frame(ByteView payload);
// The payload length a 4-byte frame header announces; above kMaxFrameLength it is a protocol
// error (Io of kind InvalidData) and the stream cannot be read on.
std::expected<std::uint32_t, TwsError> frame_length_from_header(std::span<const std::uint8_t, 4> header);

// Splits a received byte stream into frame payloads. Bytes are fed as they arrive; each complete
// frame comes out once. After an oversized announced length it stays failed.
class FrameSplitter {
 public:
  explicit FrameSplitter(std::uint32_t max_length = kMaxFrameLength) : max_length_(max_length) {}
  void feed(ByteView bytes);
  // The next complete payload, std::nullopt while it is incomplete, or the protocol error.
  std::expected<std::optional<Bytes>, TwsError> next();
  // Bytes received and not yet returned.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::uint32_t max_length_;
  Bytes buffer_;
  std::size_t start_ = 0;
  std::optional<TwsError> failure_;
};

// Text body fields: the bytes read as UTF-8 (each bad sequence becomes U+FFFD), cut at every NUL;
// the empty piece after the final NUL is not a field.
std::vector<std::string> decode_text_fields(ByteView body);
// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(ByteView bytes);

// One frame payload after the handshake: the 4-byte id, then a text body (id <= 200) or a protobuf
// body (id > 200, kind = id - 200). A payload shorter than the id is an Io error of kind InvalidData.
std::expected<ResponseMessage, TwsError> decode_frame(ByteView payload);
// The handshake reply: a text body without an id; fields are the body's fields only.
ResponseMessage decode_handshake_reply(ByteView payload);

// The kind of a message from its field 0.
IncomingMessageId response_message_type(const ResponseMessage& message);
// Field i as a signed 32-bit decimal, advancing i.
std::expected<std::int32_t, TwsError> next_int(ResponseMessage& message);
// A copy of field i, advancing i.
std::expected<std::string, TwsError> next_string(ResponseMessage& message);

// The StartApi request: 4-byte id 271 and the body {1: client id}.
Bytes encode_start_api(std::int32_t client_id);

}  // namespace kestrova::tws
