#pragma once
// The one TCP connection of a client to TWS or IB Gateway: the version handshake and API start,
// framed reads and writes, re-opening a lost connection with growing delays, and shutting down the
// read side to wake the reader.
#include <date/tz.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tws/codec/errors.h"
#include "tws/codec/notices.h"
#include "tws/codec/wire.h"
#include "tws/connection/recorder.h"
#include "tws/connection/socket_io.h"

namespace kestrova::tws {

using NoticeListenersHandle = std::shared_ptr<NoticeListeners>;

inline constexpr std::int32_t kMinServerVersion = 213;
inline constexpr int kMaxHandshakeFrames = 101;
// The highest next valid order id a session opens with: it leaves room for a million orders
// before the 32-bit ids would wrap.
inline constexpr std::int64_t kMaxNextOrderId = 2147483647 - 1000000;
inline constexpr int kMaxReconnectAttempts = 20;
inline constexpr std::chrono::seconds kMaxReconnectDelay{30};

// The facts learnt in a handshake.
struct ConnectionMetadata {
  std::string managed_accounts;
  // The connection time in the server's zone (carries its UTC offset).
  std::optional<date::zoned_seconds> connection_time;
  const date::time_zone* time_zone = nullptr;
  std::int32_t next_order_id = 0;
  std::int32_t client_id = 0;
  std::int32_t server_version = 0;
};

// Sleeps before a reconnection attempt; returns false when the sleep was cut short by shutdown.
// `interrupter` fires when the client shuts down.
using ReconnectSleeper = std::function<bool(std::chrono::milliseconds delay, const Interrupter& interrupter)>;

struct ConnectionOptions {
  bool no_delay = false;
  int max_reconnect_attempts = kMaxReconnectAttempts;
  // Limit of one connect attempt (the system's own limit can be minutes).
  std::chrono::milliseconds connect_timeout{10000};
  // Limit of the wait for each handshake frame; the 1 s receive time-out alone would fail a slow server.
  std::chrono::milliseconds handshake_frame_timeout{10000};
  // Limit of the whole handshake, from the version reply to the order id and the accounts.
  std::chrono::milliseconds handshake_timeout{30000};
  // A write that cannot go on for this long fails, and the connection is treated as lost.
  std::chrono::milliseconds send_timeout{10000};
  // Empty: a real sleep that shutdown interrupts.
  ReconnectSleeper sleeper;
};

using SessionHook = std::function<void(const std::function<void()>& open_writes)>;

// What the message bus and its dispatcher need of a connection (tests substitute their own).
class MessageConnection {
 public:
  virtual ~MessageConnection() = default;
  virtual std::expected<ResponseMessage, TwsError> read_message() = 0;
  virtual std::expected<void, TwsError> write_message(ByteView message) = 0;
  // Re-opens the connection with growing delays. After the new handshake `on_session` runs while
  // requests are still refused; it must call `open_writes` to let requests through again.
  virtual std::expected<void, TwsError> reconnect_with_backoff(const SessionHook& on_session) = 0;
  virtual std::expected<void, TwsError> shutdown_socket_read() = 0;
  // Cuts a reconnection sleep or connect attempt short; the connection will not reconnect afterwards.
  virtual void interrupt() = 0;
  virtual const NoticeListenersHandle& notice_listeners() const = 0;
  virtual ConnectionMetadata connection_metadata() const = 0;
};

class TwsConnection final : public MessageConnection {
 public:
  // Connects, creates the recorder when DIVOD_RECORDING_DIR is set, and runs the handshake.
  static std::expected<std::unique_ptr<TwsConnection>, TwsError> open_tws_connection(
      std::string address, std::int32_t client_id, NoticeListenersHandle notice_listeners,
      ConnectionOptions options = {});

  ~TwsConnection() override;

  // The handshake on the current socket: handshake bytes, reply, StartApi, next valid id and accounts.
  std::expected<void, TwsError> establish_session(const SessionHook& on_session = {});
  std::expected<ResponseMessage, TwsError> read_message() override;
  // Records, logs and sends one request (4-byte id and body). Refused while a (re)connection
  // handshake is in progress, so that no request ever lands between the handshake's own frames.
  std::expected<void, TwsError> write_message(ByteView message) override;
  std::expected<Bytes, TwsError> read_frame();
  std::expected<void, TwsError> shutdown_socket_read() override;
  std::expected<void, TwsError> reconnect_with_backoff(const SessionHook& on_session) override;
  std::expected<void, TwsError> reopen_tws_socket();
  void interrupt() override;
  const NoticeListenersHandle& notice_listeners() const override { return notice_listeners_; }
  ConnectionMetadata connection_metadata() const override;
  const MessageRecorder* recorder() const { return recorder_.get(); }

 private:
  TwsConnection(std::string address, std::int32_t client_id, Fd socket, NoticeListenersHandle listeners,
                ConnectionOptions options);
  std::expected<void, TwsError> write_handshake_bytes(ByteView bytes);
  std::expected<Bytes, TwsError> read_handshake_frame(std::chrono::steady_clock::time_point handshake_deadline);
  std::expected<ResponseMessage, TwsError> read_handshake_message(std::chrono::steady_clock::time_point handshake_deadline);

  const std::string address_;
  const std::int32_t client_id_;
  const ConnectionOptions options_;
  Interrupter interrupter_;

  std::mutex reader_mutex_;
  Fd reader_;
  FrameReader frames_;

  std::mutex writer_mutex_;
  Fd writer_;
  bool session_open_ = false;  // under writer_mutex_

  std::mutex control_mutex_;
  Fd control_;

  std::unique_ptr<MessageRecorder> recorder_;
  NoticeListenersHandle notice_listeners_;

  mutable std::mutex state_mutex_;
  ConnectionMetadata state_;
};

// Reads "YYYYMMDD HH:MM:SS Zone Name": the connection time and the server's zone. Fewer than three
// pieces give neither (logged); an unknown zone is UnsupportedTimeZone.
struct HandshakeTime {
  std::optional<date::zoned_seconds> connection_time;
  const date::time_zone* time_zone = nullptr;
};
std::expected<HandshakeTime, TwsError> parse_handshake_reply(const std::string& text);

// The delay before reconnection attempt k (1-based): 1, 2, 3, 5, 8, 13, 21, then 30 s.
std::chrono::seconds reconnect_delay(int attempt);

// Bytes as "[1, 2, 3]".
std::string bytes_debug(ByteView bytes);

}  // namespace kestrova::tws
