/*
 * Lets a test play the remote side without a socket: it builds messages, pushes them into a
 * ScriptedConnection, and then inspects the written requests, the counters and the captured log.
 * Pushed items pass through a channel to whichever thread calls read_message, and state shared
 * between the threads is atomic or guarded by a mutex. LogCapture alters the process-wide default
 * logger, so nested captures must end in reverse order to restore the right level.
 */
#pragma once
// Helpers of the client's tests: a log capture, message builders and a scripted connection.
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tws/codec/proto_wire.h"
#include "tws/codec/wire.h"
#include "tws/connection/channel.h"
#include "tws/connection/connection.h"

namespace kestrova::tws::testing {

// Captures every line of the default logger while it lives.
class LogCapture {
 public:
  // The ring holds the latest 4096 lines; older ones are overwritten and no longer counted.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    // count relies on this layout, level name, bar, then text, as in "warning|text".
    sink_->set_pattern("%l|%v");
    // The logger's sink list is not locked, so no other thread may log while a capture is being
    // added or removed.
    spdlog::default_logger()->sinks().push_back(sink_);
    previous_ = spdlog::default_logger()->level();
    // Debug lines now pass the logger, but trace lines are still dropped.
    spdlog::default_logger()->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    spdlog::default_logger()->set_level(previous_);
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  // Lines at `level` ("info", "warning", "error", "debug") that start with `prefix`.
  int count(const std::string& level, const std::string& prefix) const {
    int n = 0;
    for (auto line : lines()) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      if (line.rfind(level + "|" + prefix, 0) == 0) ++n;
    }
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum previous_;
};

// ---- protobuf bodies, written by hand ----
struct Pb {
  // Fields are appended in call order, and the builders return *this so that calls can be chained.
  Bytes bytes;
  Pb& varint(std::uint32_t field, std::int64_t value) {
    put_key(bytes, field, WireType::Varint);
    // A negative value is widened to 64 bits first, so -1 takes ten bytes, as protobuf encodes
    // negative int32 and int64 values.
    put_varint(bytes, static_cast<std::uint64_t>(value));
    return *this;
  }
  Pb& string(std::uint32_t field, std::string_view text) {
    put_key(bytes, field, WireType::LengthDelimited);
    put_string_bytes(bytes, text);
    return *this;
  }
  Pb& message(std::uint32_t field, const Pb& inner) {
    put_key(bytes, field, WireType::LengthDelimited);
    // A nested message is its byte count followed by a copy of its bytes, so inner must be
    // complete before this call.
    put_varint(bytes, inner.bytes.size());
    bytes.insert(bytes.end(), inner.bytes.begin(), inner.bytes.end());
    return *this;
  }
  Pb& f64(std::uint32_t field, double value) {
    put_key(bytes, field, WireType::SixtyFourBit);
    put_double(bytes, value);
    return *this;
  }
};

inline ResponseMessage proto_message(std::int32_t kind, const Pb& body = {}) {
  // With the default body the message still carries a body, of zero bytes, unlike text_message,
  // which carries none.
  return ResponseMessage{{std::to_string(kind)}, body.bytes, 0};
}
inline ResponseMessage text_message(std::vector<std::string> fields) { return ResponseMessage{std::move(fields), std::nullopt, 0}; }
inline ResponseMessage error_message(std::int32_t id, std::int32_t code, std::string text = "text") {
  // Field 2 is left unset.
  return proto_message(4, Pb().varint(1, id).varint(3, code).string(4, text));
}
// The id goes first as four big-endian bytes, then field 1 as a varint: request_bytes(209, 1)
// gives 00 00 00 D1 08 01.
inline Bytes request_bytes(std::int32_t wire_id, std::int32_t id) {
  Bytes out;
  put_be32(out, static_cast<std::uint32_t>(wire_id));
  Pb body;
  body.varint(1, id);
  out.insert(out.end(), body.bytes.begin(), body.bytes.end());
  return out;
}

// A connection whose received messages the test supplies and whose writes it inspects.
class ScriptedConnection final : public MessageConnection {
 public:
  ScriptedConnection() {
    auto [tx, rx] = make_channel<std::expected<ResponseMessage, TwsError>>();
    incoming_ = std::move(tx);
    reader_ = std::move(rx);
  }
  void push(ResponseMessage message) { incoming_.send(std::move(message)); }
  void push_error(TwsError error) { incoming_.send(std::unexpected(std::move(error))); }

  std::expected<ResponseMessage, TwsError> read_message() override {
    // The dispatcher asks for the next message only once it has routed the one before.
    routed_ = handed_out_.load();
    // The short wait imitates a socket receive time-out: a quiet connection returns WouldBlock and
    // the caller gets control back.
    if (auto item = reader_.recv_for(std::chrono::milliseconds(20))) {
      // Errors count as well as messages. After the first item handed_out_ is 1 and routed_ still
      // 0; the next call sets routed_ to 1, even if nothing more arrives.
      ++handed_out_;
      return std::move(*item);
    }
    return std::unexpected(TwsError(IoError{IoErrorKind::WouldBlock, "Resource temporarily unavailable"}));
  }
  std::expected<void, TwsError> write_message(ByteView message) override {
    std::lock_guard lock(mutex_);
    // A failed write is not added to written_.
    if (fail_writes) return std::unexpected(TwsError(IoError{IoErrorKind::BrokenPipe, "Broken pipe"}));
    written_.emplace_back(message.begin(), message.end());
    return {};
  }
  std::expected<void, TwsError> reconnect_with_backoff(const SessionHook& on_session) override {
    // Failed attempts are counted too.
    ++reconnects;
    if (!reconnect_succeeds) return std::unexpected(TwsError(TwsError::ConnectionFailed{}));
    // The hook runs on the calling thread before success is reported, and is skipped when the
    // reconnect fails. It receives a callable that does nothing.
    on_session([] {});
    return {};
  }
  std::expected<void, TwsError> shutdown_socket_read() override {
    // This only counts the call; read_message goes on delivering items that were pushed.
    ++read_shutdowns;
    return {};
  }
  void interrupt() override { interrupted = true; }
  const NoticeListenersHandle& notice_listeners() const override { return listeners_; }
  ConnectionMetadata connection_metadata() const override { return {}; }

  std::vector<Bytes> written() {
    // Returning a copy made under the lock lets the test examine it while another thread is
    // writing.
    std::lock_guard lock(mutex_);
    return written_;
  }
  // How many of the pushed messages and errors the dispatcher has finished routing.
  std::size_t routed() const { return routed_.load(); }

  std::atomic<bool> fail_writes{false};
  std::atomic<bool> reconnect_succeeds{true};
  std::atomic<int> reconnects{0};
  std::atomic<int> read_shutdowns{0};
  std::atomic<bool> interrupted{false};

 private:
  std::atomic<std::size_t> handed_out_{0};
  std::atomic<std::size_t> routed_{0};
  Sender<std::expected<ResponseMessage, TwsError>> incoming_;
  Receiver<std::expected<ResponseMessage, TwsError>> reader_;
  std::mutex mutex_;
  std::vector<Bytes> written_;
  // One listener set serves the whole life of the connection, so reconnecting does not replace it.
  NoticeListenersHandle listeners_ = std::make_shared<NoticeListeners>();
};

}  // namespace kestrova::tws::testing
