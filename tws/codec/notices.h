#pragma once
// Server notices: the error message (incoming kind 4) as read, its classification into global
// warnings, global errors and notices addressed to one request or order, the log line chosen by
// its code, and the listeners that receive notices meant for the whole client.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tws/codec/errors.h"
#include "tws/codec/wire.h"

namespace kestrova::tws {

// The error message as the dispatcher reads it, absences filled in.
struct ErrorMessageFields {
  std::optional<std::int64_t> error_time;  // milliseconds since the Unix epoch
  std::string message;
  std::string advanced_order_reject_json;
  std::int32_t id = -1;
  std::int32_t code = 0;
  bool operator==(const ErrorMessageFields&) const = default;
};

// Reads a message of kind 4. A message without a protobuf body, or whose body does not decode,
// gives id -1, code 0, empty texts and no time.
ErrorMessageFields error_message_fields(const ResponseMessage& message);

enum class NoticeKind { Warning, Error };

struct NoticeRouting {
  enum class Kind { GlobalWarning, GlobalError, Addressed };
  Kind kind = Kind::GlobalError;
  NoticeKind notice_kind = NoticeKind::Error;  // meaningful for Addressed
  Notice notice;
  std::int32_t id = -1;  // meaningful for Addressed
};

// Warning codes: 2100 to 2169, 10167 and 10089.
bool is_warning_code(std::int32_t code);
Notice build_notice(const ErrorMessageFields& fields);
Notice notice_from_error_message(const ResponseMessage& message);
NoticeRouting classify_notice(const ErrorMessageFields& fields);
// Group 0: 2104, 2106, 2158; 1: 2103, 2105, 2157; 2: 2107, 2108; 3: 2119; otherwise none.
std::optional<int> connectivity_code_kind(std::int32_t code);

enum class NoticeLogLevel { Info, Warning, Error };
struct NoticeLogLine {
  NoticeLogLevel level;
  std::string text;
};
// The line log_notice_by_code writes: "connectivity: ", "warning: " or "error: " and the notice.
NoticeLogLine notice_log_line(const Notice& notice);
void log_notice_by_code(const Notice& notice);

// The Error response message as a TwsError (the Notice variant).
TwsError error_message_to_tws_error(ResponseMessage message);

// ---- listeners of notices for the whole client ----

namespace detail {
struct NoticeChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Notice> queue;
  bool sender_closed = false;
  bool receiver_dropped = false;
};
}  // namespace detail

// The receiving end of one listener's unbounded channel.
class NoticeReceiver {
 public:
  explicit NoticeReceiver(std::shared_ptr<detail::NoticeChannel> channel) : channel_(std::move(channel)) {}
  NoticeReceiver(NoticeReceiver&&) = default;
  NoticeReceiver& operator=(NoticeReceiver&&) = default;
  NoticeReceiver(const NoticeReceiver&) = delete;
  NoticeReceiver& operator=(const NoticeReceiver&) = delete;
  ~NoticeReceiver();

  std::optional<Notice> try_recv();
  // Waits at most `timeout`; nothing when it passes or the channel is closed and empty.
  std::optional<Notice> recv_timeout(std::chrono::milliseconds timeout);
  // True when the sending side was dropped.
  bool is_closed() const;

 private:
  std::shared_ptr<detail::NoticeChannel> channel_;
};

// The mutex-guarded list of listeners, in the order of their creation.
class NoticeListeners {
 public:
  NoticeReceiver add_notice_listener();
  // A copy to every listener in order; listeners whose receiver was dropped are removed.
  void broadcast_notice(const Notice& notice);
  // Closes every listener's channel.
  void drop_notice_listeners();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<detail::NoticeChannel>> senders_;
};

}  // namespace kestrova::tws
