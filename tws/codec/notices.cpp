/*
 * Turns the server's error message into a Notice, decides whom it concerns and how it is logged,
 * and delivers notices to listeners. The path runs from the body through error_message_fields to
 * build_notice, and classify_notice adds the routing by id and code. Delivery uses one shared
 * channel per listener: NoticeListeners pushes copies into it, and its NoticeReceiver takes them
 * out in the same order. Each channel has its own mutex; where the list's mutex is needed too, it
 * is taken first, and that order must stay to avoid a deadlock.
 */
#include "tws/codec/notices.h"

#include <spdlog/spdlog.h>

#include "base/debug_text.h"
#include "tws/codec/proto_decode.h"
#include "tws/codec/wire.h"

namespace kestrova::tws {

namespace {

// What can be read of a notice that does not decode whole (a text that is not UTF-8, say): its id,
// time and code, and its texts with the bad bytes replaced. A refusal keeps its code.
ErrorMessageFields readable_error_fields(ByteView body) {
  // Starts from id -1 and code 0. Each break below ends the reading but keeps what was read before
  // it, so a body damaged near its end still gives its id and code.
  ErrorMessageFields fields;
  ProtoCursor cursor(body);
  while (cursor.remaining() > 0) {
    auto key = base::proto::read_key(cursor);
    if (!key) break;
    if (key->wire_type == WireType::Varint && key->field >= 1 && key->field <= 3) {
      auto value = base::proto::read_varint(cursor);
      if (!value) break;
      // Protobuf sends a negative int32 as a 64-bit varint, so the low 32 bits hold the value: -1
      // arrives as 0xFFFFFFFFFFFFFFFF and is cut back to -1.
      if (key->field == 1) fields.id = static_cast<std::int32_t>(static_cast<std::uint32_t>(*value));
      if (key->field == 2) fields.error_time = static_cast<std::int64_t>(*value);
      if (key->field == 3) fields.code = static_cast<std::int32_t>(static_cast<std::uint32_t>(*value));
    } else if (key->wire_type == WireType::LengthDelimited && (key->field == 4 || key->field == 5)) {
      auto length = base::proto::read_length(cursor);
      if (!length) break;
      // The view and the step over the text both rely on read_length refusing a length greater
      // than the bytes that remain.
      const std::string text = utf8_lossy(ByteView(cursor.p, static_cast<std::size_t>(*length)));
      cursor.p += *length;
      (key->field == 4 ? fields.message : fields.advanced_order_reject_json) = text;
    } else if (!skip_proto_field(key->wire_type, key->field, cursor, kTopLevelDepth)) {
      // A known field with an unexpected wire type also lands in this branch, for example field 4
      // sent as a varint, and is skipped like an unknown one. Only a failed skip ends the loop.
      break;
    }
  }
  return fields;
}

}  // namespace

// Tries the strict decode first and falls back to readable_error_fields, with a warning in the
// log, when it fails. A message without a body returns the defaults and logs nothing.
ErrorMessageFields error_message_fields(const ResponseMessage& message) {
  ErrorMessageFields fields;
  if (!message.raw_bytes) return fields;
  auto decoded = decode_error_message(*message.raw_bytes);
  if (!decoded) {
    spdlog::warn("a notice from TWS/Gateway did not decode whole ({}); its readable fields are kept",
                 decoded.error().display());
    return readable_error_fields(*message.raw_bytes);
  }
  fields.error_time = decoded->error_time;
  fields.message = std::move(decoded->error_msg).value_or(std::string());
  fields.advanced_order_reject_json = std::move(decoded->advanced_order_reject_json).value_or(std::string());
  // An absent id becomes -1, which classify_notice takes as addressed to no request.
  fields.id = decoded->id.value_or(-1);
  fields.code = decoded->error_code.value_or(0);
  return fields;
}

// classify_notice routes by this test. notice_log_line has its own ranges, so 10167 and 10089
// route as warnings but are logged at error level, while 1101 is the reverse.
bool is_warning_code(std::int32_t code) { return (code >= 2100 && code <= 2169) || code == 10167 || code == 10089; }

Notice build_notice(const ErrorMessageFields& fields) {
  Notice notice;
  notice.code = fields.code;
  // One oversized text bounds both, because the single flag texts_bounded speaks for both. A
  // message of 513 bytes with a 40-byte reject text sends both through bounded_quote; at exactly
  // 512 bytes each, both are kept raw.
  if (fields.message.size() > kNoticeTextLimit || fields.advanced_order_reject_json.size() > kNoticeTextLimit) {
    notice.message = base::bounded_quote(fields.message, kNoticeTextLimit);
    notice.advanced_order_reject_json = base::bounded_quote(fields.advanced_order_reject_json, kNoticeTextLimit);
    notice.texts_bounded = true;
  } else {
    notice.message = fields.message;
    notice.advanced_order_reject_json = fields.advanced_order_reject_json;
  }
  if (fields.error_time) {
    // The division for negative times rounds down: -1 ms and -1000 ms give second -1, and -1001 ms
    // gives -2. Adding 1 before the negation keeps the smallest 64-bit value from overflowing.
    const std::int64_t ms = *fields.error_time;
    // Seconds, rounded towards minus infinity, must lie within the years -9999 to 9999.
    const std::int64_t secs = ms >= 0 ? ms / 1000 : -((-(ms + 1)) / 1000) - 1;
    // A time outside the range leaves error_time absent; the rest of the notice is kept.
    if (secs >= -377705116800LL && secs <= 253402300799LL) {
      notice.error_time = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms));
    }
  }
  return notice;
}

Notice notice_from_error_message(const ResponseMessage& message) { return build_notice(error_message_fields(message)); }

NoticeRouting classify_notice(const ErrorMessageFields& fields) {
  NoticeRouting routing;
  routing.notice = build_notice(fields);
  const bool warning = is_warning_code(fields.code);
  // The id alone separates global from addressed notices, and the code then picks warning or
  // error. Code 2104 with id -1 is a GlobalWarning; the same code with id 5 is Addressed with
  // notice_kind Warning.
  if (fields.id == -1) {
    routing.kind = warning ? NoticeRouting::Kind::GlobalWarning : NoticeRouting::Kind::GlobalError;
  } else {
    routing.kind = NoticeRouting::Kind::Addressed;
    routing.notice_kind = warning ? NoticeKind::Warning : NoticeKind::Error;
    routing.id = fields.id;
  }
  return routing;
}

std::optional<int> connectivity_code_kind(std::int32_t code) {
  switch (code) {
    case 2104: case 2106: case 2158: return 0;
    case 2103: case 2105: case 2157: return 1;
    case 2107: case 2108: return 2;
    case 2119: return 3;
    default: return std::nullopt;
  }
}

NoticeLogLine notice_log_line(const Notice& notice) {
  // This test must come before the range test below, since 2104, 2106 and 2158 also lie within
  // 2100 to 2169. A code without a group gives an empty optional, which never equals 0.
  if (notice.code == 1102 || connectivity_code_kind(notice.code) == 0) {
    return {NoticeLogLevel::Info, "connectivity: " + notice.display()};
  }
  if ((notice.code >= 2100 && notice.code <= 2169) || notice.code == 1101) {
    return {NoticeLogLevel::Warning, "warning: " + notice.display()};
  }
  return {NoticeLogLevel::Error, "error: " + notice.display()};
}

void log_notice_by_code(const Notice& notice) {
  const auto line = notice_log_line(notice);
  switch (line.level) {
    // The text is passed as an argument, not as the format, so braces in a server's message are
    // printed as they are.
    case NoticeLogLevel::Info: spdlog::info("{}", line.text); break;
    case NoticeLogLevel::Warning: spdlog::warn("{}", line.text); break;
    case NoticeLogLevel::Error: spdlog::error("{}", line.text); break;
  }
}

TwsError error_message_to_tws_error(ResponseMessage message) {
  Notice notice = notice_from_error_message(message);
  return TwsError(std::move(notice));
}

NoticeReceiver::~NoticeReceiver() {
  // A receiver that was moved from has no channel left. Otherwise the flag tells the next
  // broadcast to remove this channel, and the waiting notices are freed at once.
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_dropped = true;
  channel_->queue.clear();
}

std::optional<Notice> NoticeReceiver::try_recv() {
  std::lock_guard lock(channel_->mutex);
  if (channel_->queue.empty()) return std::nullopt;
  Notice notice = std::move(channel_->queue.front());
  channel_->queue.pop_front();
  return notice;
}

std::optional<Notice> NoticeReceiver::recv_timeout(std::chrono::milliseconds timeout) {
  std::unique_lock lock(channel_->mutex);
  // Closing the channel also ends the wait. The queue is tested afterwards, so notices queued
  // before the close are still delivered.
  channel_->ready.wait_for(lock, timeout, [&] { return !channel_->queue.empty() || channel_->sender_closed; });
  if (channel_->queue.empty()) return std::nullopt;
  Notice notice = std::move(channel_->queue.front());
  channel_->queue.pop_front();
  return notice;
}

// Can be true while notices are still queued; a reader that wants them all empties the queue
// before it stops.
bool NoticeReceiver::is_closed() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->sender_closed;
}

NoticeReceiver NoticeListeners::add_notice_listener() {
  auto channel = std::make_shared<detail::NoticeChannel>();
  std::lock_guard lock(mutex_);
  senders_.push_back(channel);
  return NoticeReceiver(std::move(channel));
}

// The list stays locked for the whole round, so concurrent broadcasts reach every listener in the
// same order.
void NoticeListeners::broadcast_notice(const Notice& notice) {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<detail::NoticeChannel>> kept;
  kept.reserve(senders_.size());
  for (auto& channel : senders_) {
    {
      std::lock_guard channel_lock(channel->mutex);
      if (channel->receiver_dropped) continue;
      channel->queue.push_back(notice);
    }
    // Notified after the channel's lock is released, so the woken receiver need not wait for it.
    channel->ready.notify_one();
    kept.push_back(std::move(channel));
  }
  senders_ = std::move(kept);
}

// Queued notices stay readable. The list is emptied but usable: a listener added later gets a new,
// open channel.
void NoticeListeners::drop_notice_listeners() {
  std::lock_guard lock(mutex_);
  for (auto& channel : senders_) {
    {
      std::lock_guard channel_lock(channel->mutex);
      channel->sender_closed = true;
    }
    channel->ready.notify_all();
  }
  senders_.clear();
}

// Still counts a listener whose receiver is gone until the next broadcast removes it.
std::size_t NoticeListeners::size() const {
  std::lock_guard lock(mutex_);
  return senders_.size();
}

}  // namespace kestrova::tws
