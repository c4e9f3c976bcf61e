/*
 * Opens a TCP connection, runs the TWS handshake on it and then carries framed messages both ways,
 * reconnecting when asked. One socket is held through three descriptors (reader, writer, control),
 * each under its own mutex, so a blocked read holds up neither a write nor a shutdown. A session
 * passes from connecting to the version exchange, then the API start, then the wait for the next
 * order id and the accounts; until that ends, session_open_ stays false and write_message refuses
 * requests. Reconnecting repeats the same path on a fresh socket, with the interrupter able to end
 * the waits between attempts. Handshake facts gather in state_ and are handed out as copies.
 */
#include "tws/connection/connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tws/codec/proto_decode.h"
#include "tws/connection/log.h"
#include "tws/connection/time_zone.h"

namespace kestrova::tws {
namespace {

constexpr std::string_view kClientLibrary = "kestrova::tws 0";

// Wraps a text in the same Io error shape that socket failures have, so callers can test its kind
// with is_io or is_connection_loss.
TwsError io_error(IoErrorKind kind, std::string text) { return TwsError(IoError{kind, std::move(text)}); }

// False for an error that is not an I/O error at all, so a protocol or decoding error is never
// mistaken for a time-out.
bool is_io(const TwsError& error, IoErrorKind kind) {
  const auto* io = error.get_if<TwsError::Io>();
  return io != nullptr && io->error.kind == kind;
}

// The copy refers to the same socket, so a shutdown through one descriptor acts on all of them,
// while closing one leaves the connection up for the others. The close-on-exec flag keeps the copy
// out of programs started by this process.
std::expected<Fd, TwsError> duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(TwsError(io_error_from_errno(errno)));
  return Fd(copy);
}

// Strict "YYYYMMDD HH:MM:SS".
std::expected<date::local_seconds, TimeParseError> parse_connection_local_time(std::string_view text) {
  using Kind = TimeParseError::Kind;
  // Reads exactly `count` ASCII digits and checks the text's length at every step, so a short text
  // fails with the component's name instead of reading past the end. Signs and blanks are refused
  // as well.
  auto digits = [&](std::size_t at, std::size_t count, const char* component) -> std::expected<int, TimeParseError> {
    int value = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (at + k >= text.size() || text[at + k] < '0' || text[at + k] > '9') {
        return std::unexpected(TimeParseError{Kind::InvalidComponent, component});
      }
      value = value * 10 + (text[at + k] - '0');
    }
    return value;
  };
  auto literal = [&](std::size_t at, char c) -> std::expected<void, TimeParseError> {
    if (at >= text.size() || text[at] != c) return std::unexpected(TimeParseError{Kind::InvalidLiteral, {}});
    return {};
  };
  auto year = digits(0, 4, "year");
  if (!year) return std::unexpected(year.error());
  auto month = digits(4, 2, "month");
  if (!month) return std::unexpected(month.error());
  auto day = digits(6, 2, "day");
  if (!day) return std::unexpected(day.error());
  if (auto l = literal(8, ' '); !l) return std::unexpected(l.error());
  auto hour = digits(9, 2, "hour");
  if (!hour) return std::unexpected(hour.error());
  if (auto l = literal(11, ':'); !l) return std::unexpected(l.error());
  auto minute = digits(12, 2, "minute");
  if (!minute) return std::unexpected(minute.error());
  if (auto l = literal(14, ':'); !l) return std::unexpected(l.error());
  auto second = digits(15, 2, "second");
  if (!second) return std::unexpected(second.error());
  // The format is exactly 17 characters, as in "20240315 09:30:00". Shorter texts have failed
  // above, so only surplus is left to refuse. Shape is settled before any range is checked.
  if (text.size() > 17) return std::unexpected(TimeParseError{Kind::TrailingCharacters, {}});
  if (*month < 1 || *month > 12) return std::unexpected(TimeParseError{Kind::ComponentRange, "month"});
  const date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                                 date::day{static_cast<unsigned>(*day)}};
  // The month is known to be 1 to 12 here, so a failure is blamed on the day: 20230229 fails,
  // 20240229 passes.
  if (!ymd.ok()) return std::unexpected(TimeParseError{Kind::ComponentRange, "day"});
  if (*hour > 23) return std::unexpected(TimeParseError{Kind::ComponentRange, "hour"});
  if (*minute > 59) return std::unexpected(TimeParseError{Kind::ComponentRange, "minute"});
  if (*second > 59) return std::unexpected(TimeParseError{Kind::ComponentRange, "second"});
  return date::local_days{ymd} + std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
         std::chrono::seconds{*second};
}

// Codes treated as information: both ends of each range count, so 2100, 2169, 1100, 1102 and 1300
// pass and 2170 does not. Any other code is logged as an error and kept as the possible reason for
// a refused session.
bool is_info_handshake_code(std::int32_t code) {
  return (code >= 2100 && code <= 2169) || (code >= 1100 && code <= 1102) || code == 1300;
}

TwsError rejected(std::string text) { return TwsError(TwsError::ConnectionRejected{std::move(text)}); }

// The order id field (1) of a NextValidId body as the full varint, read as a signed 64-bit number.
std::optional<std::int64_t> raw_order_id(ByteView body) {
  ProtoCursor cursor(body);
  std::optional<std::int64_t> value;
  // A repeated field overwrites the earlier value, which is the usual protobuf rule for a single
  // field. Damage further on ends the scan and returns what was found so far, which is nullopt if
  // field 1 had not come yet.
  while (cursor.remaining() > 0) {
    auto key = base::proto::read_key(cursor);
    if (!key) return value;
    if (key->field == 1 && key->wire_type == WireType::Varint) {
      auto number = base::proto::read_varint(cursor);
      if (!number) return value;
      value = static_cast<std::int64_t>(*number);
    } else if (!skip_proto_field(key->wire_type, key->field, cursor, kTopLevelDepth)) {
      return value;
    }
  }
  return value;
}

// What one frame contributed. At most one field is set, and none for a frame that does not help
// the handshake; establish_session merges the results over many frames.
struct HandshakeFrameResult {
  std::optional<std::int32_t> next_order_id;
  std::optional<std::string> accounts;
  std::optional<Notice> error_notice;  // an error-level notice (the server may close next)
};

// Sorts one frame that arrives after StartApi. An unexpected result ends the handshake, so it is
// kept for answers that are unusable; notices and unrelated frames return normally and let the
// wait go on.
std::expected<HandshakeFrameResult, TwsError> decode_handshake_frame(const ResponseMessage& message,
                                                                    NoticeListeners& listeners) {
  HandshakeFrameResult result;
  const auto kind = response_message_type(message);
  switch (kind) {
    case IncomingMessageId::NextValidId: {
      if (!message.is_protobuf())
        return std::unexpected(TwsError(TwsError::UnexpectedResponse{message.bounded_debug()}));
      auto decoded = decode_next_valid_id_message(message.body());
      if (!decoded) return std::unexpected(TwsError(decoded.error()));
      // Read at full width: a value that does not fit the id's 32 bits must not pass as another.
      const auto order_id = raw_order_id(message.body());
      if (!order_id) return std::unexpected(rejected("TWS/Gateway sent its next valid order id message without an order id"));
      // Accepts 1 to 2146483647. A varint of 4294967297 would turn into 1 if cut to 32 bits; at
      // full width it is refused here, which also makes the cast below lossless.
      if (*order_id < 1 || *order_id > kMaxNextOrderId)
        return std::unexpected(rejected("TWS/Gateway sent an unusable next valid order id: " + std::to_string(*order_id)));
      result.next_order_id = static_cast<std::int32_t>(*order_id);
      return result;
    }
    case IncomingMessageId::ManagedAccounts: {
      if (!message.is_protobuf())
        return std::unexpected(TwsError(TwsError::UnexpectedResponse{message.bounded_debug()}));
      auto decoded = decode_managed_accounts_message(message.body());
      if (!decoded) return std::unexpected(TwsError(decoded.error()));
      const std::string accounts = decoded->accounts_list.value_or(std::string());
      // A list of nothing but commas and blanks, such as ", ,", counts as empty, and so does a
      // missing field, which became an empty string above.
      if (accounts.find_first_not_of(", ") == std::string::npos)
        return std::unexpected(rejected("TWS/Gateway sent an empty list of managed accounts"));
      result.accounts = accounts;
      return result;
    }
    case IncomingMessageId::Error: {
      const Notice notice = notice_from_error_message(message);
      if (is_info_handshake_code(notice.code)) {
        connection_log().info("{}", notice.display());
      } else {
        connection_log().error("Error during account info: {}", notice.display());
        // An error notice does not fail the handshake by itself, since the awaited frames may
        // still follow. It is kept so that a later loss of the connection can be explained with
        // the server's own words.
        result.error_notice = notice;
      }
      listeners.broadcast_notice(notice);
      return result;
    }
    // These known kinds may arrive before the session is ready. They are dropped without a log
    // line or notice, yet each still counts towards the frame limit in establish_session.
    case IncomingMessageId::OrderStatus:
    case IncomingMessageId::OpenOrder:
    case IncomingMessageId::AccountValue:
    case IncomingMessageId::PortfolioValue:
    case IncomingMessageId::AccountUpdateTime:
    case IncomingMessageId::ExecutionData:
    case IncomingMessageId::OpenOrderEnd:
    case IncomingMessageId::AccountDownloadEnd:
    case IncomingMessageId::ExecutionDataEnd:
    case IncomingMessageId::CommissionsReport:
    case IncomingMessageId::CompletedOrder:
    case IncomingMessageId::CompletedOrdersEnd:
      return result;
    default: {
      const auto name = incoming_message_name(kind);
      connection_log().warn("unrouted handshake frame: {}", name);
      listeners.broadcast_notice(
          Notice{-3, "unsolicited handshake frame with no typed variant: " + std::string(name), std::nullopt, ""});
      return result;
    }
  }
}

}  // namespace

std::string bytes_debug(ByteView bytes) {
  std::string out = "[";
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    if (k) out += ", ";
    out += std::to_string(bytes[k]);
  }
  return out + "]";
}

// Walks the sequence with a as the current delay and b as the one before it: a goes 1, 2, 3, 5, 8,
// 13, 21, and the next sum, 34, is cut to 30. The cap is tested before the attempt number, so a
// huge attempt returns early and the sum cannot overflow. Zero or a negative attempt gives 1 s.
std::chrono::seconds reconnect_delay(int attempt) {
  std::int64_t a = 0, b = 1;
  for (int k = 1;; ++k) {
    a += b;
    if (a >= kMaxReconnectDelay.count()) return kMaxReconnectDelay;
    if (k >= attempt) return std::chrono::seconds{a};
    std::swap(a, b);
  }
}

std::expected<HandshakeTime, TwsError> parse_handshake_reply(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    // Splits at every single blank, so two blanks in a row yield an empty piece. "20240315
    // 09:30:00 Central European Standard Time" yields six pieces, and those from the third on are
    // joined again into the zone name.
    const auto blank = text.find(' ', start);
    pieces.push_back(text.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  if (pieces.size() < 3) {
    connection_log().error("Invalid connection time format: {}", bounded_quote(text));
    // A reply without a zone is not an error: the session goes on with no connection time and a
    // null time_zone, which users of the metadata must expect.
    return HandshakeTime{};
  }
  std::string zone_name = pieces[2];
  for (std::size_t k = 3; k < pieces.size(); ++k) zone_name += " " + pieces[k];
  const auto zones = resolve_time_zone(zone_name);
  if (zones.empty()) return std::unexpected(TwsError(TwsError::UnsupportedTimeZone{zone_name}));
  HandshakeTime result;
  // The first match is used. It is stored before the time is parsed, so the zone survives when the
  // date and time turn out to be unreadable.
  result.time_zone = zones.front();
  const std::string date_time = pieces[0] + " " + pieces[1];
  const auto local = parse_connection_local_time(date_time);
  if (!local) {
    connection_log().warn("Could not parse connection time from {}: {}", bounded_quote(date_time), local.error().display());
    return result;
  }
  const auto info = result.time_zone->get_info(*local);
  // A local time skipped when clocks go forward, such as 02:30 on 10 March 2024 in New York, names
  // no real instant. The connection time then stays empty and the zone is kept.
  if (info.result == date::local_info::nonexistent) {
    connection_log().warn("Error setting timezone");
    return result;
  }
  // An hour repeated by a clock change takes its first (earlier) reading.
  result.connection_time = date::zoned_seconds(result.time_zone, *local, date::choose::earliest);
  return result;
}

// Takes over the reading descriptor only. open_tws_connection adds the writer, the control
// descriptor and the recorder before the handshake, so the object is not usable straight after
// construction.
TwsConnection::TwsConnection(std::string address, std::int32_t client_id, Fd socket, NoticeListenersHandle listeners,
                             ConnectionOptions options)
    : address_(std::move(address)),
      client_id_(client_id),
      options_(std::move(options)),
      reader_(std::move(socket)),
      notice_listeners_(std::move(listeners)) {
  state_.client_id = client_id_;
}

TwsConnection::~TwsConnection() = default;

std::expected<std::unique_ptr<TwsConnection>, TwsError> TwsConnection::open_tws_connection(
    std::string address, std::int32_t client_id, NoticeListenersHandle notice_listeners, ConnectionOptions options) {
  // No interrupter is passed because the connection object that owns one does not exist yet; the
  // first connect is bounded by its time-out alone.
  auto socket = connect_tcp(address, options.no_delay, options.connect_timeout, nullptr, options.send_timeout);
  if (!socket) return std::unexpected(TwsError(socket.error()));
  auto writer = duplicate(socket->get());
  if (!writer) return std::unexpected(writer.error());
  auto control = duplicate(socket->get());
  if (!control) return std::unexpected(control.error());
  // The handshake dereferences the listeners to broadcast notices, so a null handle is replaced by
  // an empty set of listeners.
  if (!notice_listeners) notice_listeners = std::make_shared<NoticeListeners>();
  std::unique_ptr<TwsConnection> connection(
      new TwsConnection(std::move(address), client_id, std::move(*socket), std::move(notice_listeners), std::move(options)));
  connection->writer_ = std::move(*writer);
  connection->control_ = std::move(*control);
  connection->recorder_ = MessageRecorder::from_environment();
  // On failure the half-built connection is destroyed on return, and the caller receives the
  // handshake's error and no object.
  if (auto session = connection->establish_session(); !session) return std::unexpected(session.error());
  return connection;
}

// Leaves session_open_ unchecked on purpose: the handshake has to write while write_message still
// refuses. The shared mutex keeps these bytes from mixing with a request.
std::expected<void, TwsError> TwsConnection::write_handshake_bytes(ByteView bytes) {
  std::lock_guard lock(writer_mutex_);
  auto written = write_all(writer_.get(), bytes.data(), bytes.size());
  if (!written) return std::unexpected(TwsError(written.error()));
  return {};
}

std::expected<Bytes, TwsError> TwsConnection::read_handshake_frame(std::chrono::steady_clock::time_point handshake_deadline) {
  const auto frame_deadline = std::chrono::steady_clock::now() + options_.handshake_frame_timeout;
  // The nearer limit wins. With the defaults, a read begun 25 s into the handshake ends at 30 s,
  // not 35 s, and the equality test further down then reports the handshake limit instead of the
  // frame limit.
  const auto deadline = std::min(frame_deadline, handshake_deadline);
  for (;;) {
    // The reader lock is held for a single read and released before the checks that follow.
    std::expected<Bytes, TwsError> frame = [&] {
      std::lock_guard lock(reader_mutex_);
      return frames_.read_frame(reader_.get(), deadline);
    }();
    // A frame or a real failure is returned at once. WouldBlock and TimedOut only mean that the
    // socket's short receive time-out ran out, so the loop looks for an interrupt and for the
    // deadline before it reads again.
    if (frame || !(is_io(frame.error(), IoErrorKind::WouldBlock) || is_io(frame.error(), IoErrorKind::TimedOut))) return frame;
    if (interrupter_.interrupted()) return std::unexpected(TwsError(TwsError::Shutdown{}));
    if (std::chrono::steady_clock::now() < deadline) continue;
    if (deadline == handshake_deadline) {
      return std::unexpected(io_error(IoErrorKind::TimedOut, "the handshake with TWS/Gateway did not complete within " +
                                                                 std::to_string(options_.handshake_timeout.count()) + " ms"));
    }
    return std::unexpected(io_error(IoErrorKind::TimedOut, "no handshake message from TWS/Gateway within " +
                                                               std::to_string(options_.handshake_frame_timeout.count()) +
                                                               " ms"));
  }
}

std::expected<ResponseMessage, TwsError> TwsConnection::read_handshake_message(
    std::chrono::steady_clock::time_point handshake_deadline) {
  for (;;) {
    auto payload = read_handshake_frame(handshake_deadline);
    if (!payload) return std::unexpected(payload.error());
    auto message = decode_frame(*payload);
    if (!message) {
      connection_log().error("dropping malformed frame from TWS/Gateway: {}", bounded_quote(message.error().display()));
      // A dropped frame does not reach the frame count in establish_session; the deadline, which
      // stays the same on every pass, is what ends a stream of malformed frames.
      continue;
    }
    if (recorder_) recorder_->record_response(message->fields);
    return message;
  }
}

std::expected<void, TwsError> TwsConnection::establish_session(const SessionHook& on_session) {
  // The whole handshake, from the version reply to the order id and accounts, has one deadline:
  // a peer that trickles bytes or sends notices without end cannot hold the caller.
  const auto deadline = std::chrono::steady_clock::now() + options_.handshake_timeout;
  const Bytes handshake = encode_handshake(kMinClientVersion, kMaxClientVersion);
  connection_log().debug("-> handshake: {}", bytes_debug(handshake));
  // These bytes go out as encode_handshake built them, without encode_frame, unlike the StartApi
  // message further down.
  if (auto w = write_handshake_bytes(handshake); !w) return w;

  auto reply_payload = read_handshake_frame(deadline);
  if (!reply_payload) {
    // A server that closes without answering the version offer is reported as a rejection, since a
    // bare end-of-file would tell the user little. Other read errors pass through unchanged.
    if (const auto* io = reply_payload.error().get_if<TwsError::Io>(); io && io->error.kind == IoErrorKind::UnexpectedEof) {
      return std::unexpected(
          TwsError(TwsError::ConnectionRejected{"server may be rejecting connections from this host: " + io->error.text}));
    }
    return std::unexpected(reply_payload.error());
  }
  // The reply has its own layout, the server version and then the time text, so it goes through
  // decode_handshake_reply and not decode_frame. The two fields must be read in that order.
  ResponseMessage reply = decode_handshake_reply(*reply_payload);
  {
    std::lock_guard lock(state_mutex_);
    auto version = next_int(reply);
    if (!version) return std::unexpected(version.error());
    auto time_text = next_string(reply);
    if (!time_text) return std::unexpected(time_text.error());
    state_.server_version = *version;
    auto time = parse_handshake_reply(*time_text);
    if (!time) return std::unexpected(time.error());
    state_.connection_time = time->connection_time;
    state_.time_zone = time->time_zone;
  }
  // connection_metadata takes state_mutex_ itself, so the locked block above has to end first; the
  // mutex is not recursive.
  const std::int32_t server_version = connection_metadata().server_version;
  if (server_version < kMinServerVersion) {
    return std::unexpected(TwsError(TwsError::ServerVersion{
        kMinServerVersion, server_version,
        "protobuf transport — " + std::string(kClientLibrary) + " requires TWS or IB Gateway with server version " +
            std::to_string(kMinServerVersion) + " or later; please upgrade"}));
  }

  if (server_version > static_cast<std::int32_t>(kMaxClientVersion)) {
    return std::unexpected(rejected("TWS/Gateway chose server version " + std::to_string(server_version) +
                                    ", outside the versions " + std::to_string(kMinClientVersion) + " to " +
                                    std::to_string(kMaxClientVersion) + " that this client offered"));
  }

  // Sent only once the version is accepted, because the server's order id and accounts are awaited
  // after this request. It bypasses write_message, which would refuse it while the session is
  // closed.
  if (auto w = write_handshake_bytes(encode_frame(encode_start_api(client_id_))); !w) return w;

  std::optional<std::int32_t> next_order_id;
  std::optional<std::string> accounts;
  std::optional<Notice> error_notice;
  int unanswered = 0;
  // The two facts may come in either order and with other frames between them; a repeated one
  // replaces the earlier value.
  while (!(next_order_id && accounts)) {
    auto message = read_handshake_message(deadline);
    if (!message) {
      // A server that refuses the session (a client id in use) says why and then closes.
      if (error_notice) {
        // The saved notice replaces the error only when the connection was lost. A time-out or an
        // interrupt keeps its own error, even if a notice came before it.
        if (const auto* io = message.error().get_if<TwsError::Io>(); io && is_connection_loss(io->error.kind)) {
          return std::unexpected(rejected(error_notice->display()));
        }
      }
      return std::unexpected(message.error());
    }
    auto decoded = decode_handshake_frame(*message, *notice_listeners_);
    if (!decoded) return std::unexpected(decoded.error());
    if (decoded->next_order_id) next_order_id = decoded->next_order_id;
    if (decoded->accounts) accounts = decoded->accounts;
    if (decoded->error_notice) error_notice = decoded->error_notice;
    if (next_order_id && accounts) break;
    // With a limit of 101, the 101st frame that still leaves a fact missing ends the wait. This
    // bounds a fast flood of frames, which could be long before the deadline does.
    if (++unanswered > kMaxHandshakeFrames - 1) break;
  }
  // A session without the next valid order id and the accounts cannot place an order safely.
  if (!next_order_id || !accounts) {
    const std::string missing = !next_order_id && !accounts ? "the next valid order id and the managed accounts"
                                : !next_order_id            ? "the next valid order id"
                                                            : "the managed accounts";
    return std::unexpected(rejected("TWS/Gateway sent " + std::to_string(kMaxHandshakeFrames) +
                                    " other messages instead of " + missing));
  }
  {
    // Stored before writes open, so a request that gets through finds the order id and accounts of
    // this session, not those of the last one.
    std::lock_guard lock(state_mutex_);
    if (next_order_id) state_.next_order_id = *next_order_id;
    if (accounts) state_.managed_accounts = *accounts;
  }
  // Takes writer_mutex_, so whoever calls it must not hold that lock. The hook runs with requests
  // still refused and picks the moment to open; if it never calls this, write_message goes on
  // refusing.
  auto open_writes = [this] {
    std::lock_guard lock(writer_mutex_);
    session_open_ = true;
  };
  if (on_session) {
    on_session(open_writes);
  } else {
    open_writes();
  }
  return {};
}

// Holds reader_mutex_ for the whole blocking read. shutdown_socket_read therefore uses another
// mutex and descriptor, and reopen_tws_socket waits until the read has returned.
std::expected<Bytes, TwsError> TwsConnection::read_frame() {
  std::lock_guard lock(reader_mutex_);
  return frames_.read_frame(reader_.get());
}

// Returns the next frame that decodes. Failures of the read itself go to the caller, which decides
// whether to reconnect.
std::expected<ResponseMessage, TwsError> TwsConnection::read_message() {
  for (;;) {
    auto payload = read_frame();
    if (!payload) return std::unexpected(payload.error());
    auto message = decode_frame(*payload);
    if (!message) {
      // The frame boundary is intact, so the stream stays readable: refuse this frame only.
      connection_log().error("dropping malformed frame from TWS/Gateway: {}", bounded_quote(message.error().display()));
      continue;
    }
    if (recorder_) recorder_->record_response(message->fields);
    return message;
  }
}

std::expected<void, TwsError> TwsConnection::write_message(ByteView message) {
  std::lock_guard lock(writer_mutex_);
  // Tested under the same lock that covers the write, so the session cannot be closed by a
  // reconnect between the test and the last byte.
  if (!session_open_) {
    return std::unexpected(io_error(IoErrorKind::NotConnected,
                                    "not connected: the connection to TWS/Gateway is being re-established"));
  }
  // Recorded before framing and before the send, so a recording also holds a request whose write
  // then failed.
  if (recorder_) recorder_->record_request(message);
  connection_log().debug("-> {}", bytes_debug(message));
  const Bytes framed = encode_frame(message);
  auto written = write_all(writer_.get(), framed.data(), framed.size());
  if (!written) {
    // Part of the frame may have gone out: the stream is out of step for the server. Close both
    // directions so that the dispatcher sees the loss and reconnects.
    ::shutdown(writer_.get(), SHUT_RDWR);
    return std::unexpected(TwsError(written.error()));
  }
  return {};
}

// Works while another thread is blocked in read_frame, because it needs neither the reader's lock
// nor its descriptor. The write direction stays open.
std::expected<void, TwsError> TwsConnection::shutdown_socket_read() {
  std::lock_guard lock(control_mutex_);
  if (::shutdown(control_.get(), SHUT_RD) != 0) return std::unexpected(TwsError(io_error_from_errno(errno)));
  return {};
}

void TwsConnection::interrupt() { interrupter_.interrupt(); }

// Returns a copy made under the lock, so the caller's values stay consistent with each other while
// a reconnect resets and refills state_.
ConnectionMetadata TwsConnection::connection_metadata() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

std::expected<void, TwsError> TwsConnection::reopen_tws_socket() {
  // Connects before taking any lock, since this can last as long as the connect time-out. The
  // interrupter lets shutdown cut it short.
  auto socket = connect_tcp(address_, options_.no_delay, options_.connect_timeout, &interrupter_, options_.send_timeout);
  if (!socket) return std::unexpected(TwsError(socket.error()));
  // The locks are taken in the order reader, writer, control and held to the end, so no reader or
  // writer sees a partly replaced set. Code that needs more than one of them must keep this order
  // to avoid a deadlock.
  std::lock_guard reader_lock(reader_mutex_);
  auto reader = duplicate(socket->get());
  if (!reader) return std::unexpected(reader.error());
  reader_ = std::move(*reader);
  // Drops what the frame reader still holds of the old stream; leftover bytes put before the new
  // server's first frame would spoil its boundaries.
  frames_.clear();
  std::lock_guard writer_lock(writer_mutex_);
  auto writer = duplicate(socket->get());
  if (!writer) return std::unexpected(writer.error());
  writer_ = std::move(*writer);
  session_open_ = false;
  std::lock_guard control_lock(control_mutex_);
  control_ = std::move(*socket);
  return {};
}

// Blocks the calling thread through sleeps, connects and the new handshake. With the default 20
// attempts all failing, the sleeps alone add up to 443 s: 53 s for the first seven and 13 times 30
// s after that.
std::expected<void, TwsError> TwsConnection::reconnect_with_backoff(const SessionHook& on_session) {
  {
    // From here until a new handshake completes, requests are refused instead of written.
    std::lock_guard lock(writer_mutex_);
    session_open_ = false;
  }
  const int limit = options_.max_reconnect_attempts;
  // A limit of zero or less turns reconnecting off: it fails at once, without a sleep, and the
  // session stays closed.
  if (limit <= 0) return std::unexpected(TwsError(TwsError::ConnectionFailed{}));
  for (int attempt = 1; attempt <= limit; ++attempt) {
    const auto delay = reconnect_delay(attempt);
    connection_log().info("next reconnection attempt in {}s", delay.count());
    const bool slept = options_.sleeper ? options_.sleeper(delay, interrupter_) : interrupter_.sleep_for(delay);
    // Both tests are needed: a substituted sleeper may report a full sleep although the
    // interrupter fired meanwhile.
    if (!slept || interrupter_.interrupted()) return std::unexpected(TwsError(TwsError::Shutdown{}));
    auto reopened = reopen_tws_socket();
    if (reopened) {
      // An interrupt that came while the descriptors were being replaced is caught here, before a
      // handshake is started on the new socket.
      if (interrupter_.interrupted()) return std::unexpected(TwsError(TwsError::Shutdown{}));
      connection_log().info("reconnected !!!");
      {
        std::lock_guard lock(state_mutex_);
        // Clears the old session's facts so that a handshake that fails midway cannot leave the
        // former order id or accounts in place. The client id is the one value that carries over.
        state_ = ConnectionMetadata{};
        state_.client_id = client_id_;
      }
      // The handshake's result is final, success or failure; only a failed reopening moves on to
      // the next attempt and its longer delay.
      return establish_session(on_session);
    }
    if (interrupter_.interrupted()) return std::unexpected(TwsError(TwsError::Shutdown{}));
    connection_log().info("reconnection attempt {}/{} failed: {}", attempt, limit, reopened.error().display());
  }
  return std::unexpected(TwsError(TwsError::ConnectionFailed{}));
}

}  // namespace kestrova::tws
