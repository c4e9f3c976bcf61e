/*
 * Follows an error message from its frame to the notice a user sees: its fields are read from the
 * protobuf body, classified by id and code, and turned into a notice and a log line. Damaged
 * bodies and out-of-range times must still give a usable notice. The last test covers delivery,
 * where a broadcast reaches every open listener in order and forgets the closed ones.
 */
#include <gtest/gtest.h>

#include "tws/codec/notices.h"
#include "tws/codec/proto_codec.h"
#include "tws/tests/test_util.h"

namespace kestrova::tws {
namespace {

// The error itself travels in raw_bytes. The text fields hold just one entry, and the readers
// tested here take nothing else from them.
ResponseMessage error_frame(const proto::ErrorMessage& m) {
  ResponseMessage message;
  message.fields = {"4"};
  message.raw_bytes = proto::encode_message_body(m);
  return message;
}

// Leaves the time and the reject JSON at their defaults, since classification is tested by id and
// code alone.
ErrorMessageFields fields(std::int32_t id, std::int32_t code) {
  ErrorMessageFields f;
  f.id = id;
  f.code = code;
  f.message = "m";
  return f;
}

TEST(Notices, ClassificationAndLogLines) {
  struct Case {
    std::int32_t id;
    std::int32_t code;
    NoticeRouting::Kind kind;
    // Checked only for addressed notices; in the global rows the value is a filler.
    NoticeKind notice_kind;
    NoticeLogLevel level;
    const char* prefix;
  };
  // In these rows id -1 makes a notice global and another id addresses it to a request. Routing
  // and log level are decided separately: 10167 is routed as a global warning but logged as an
  // error, and 1102 is routed as a global error but logged as connectivity information.
  const std::vector<Case> cases = {
      {-1, 2104, NoticeRouting::Kind::GlobalWarning, NoticeKind::Error, NoticeLogLevel::Info, "connectivity: "},
      {-1, 1102, NoticeRouting::Kind::GlobalError, NoticeKind::Error, NoticeLogLevel::Info, "connectivity: "},
      {-1, 2150, NoticeRouting::Kind::GlobalWarning, NoticeKind::Error, NoticeLogLevel::Warning, "warning: "},
      {-1, 10167, NoticeRouting::Kind::GlobalWarning, NoticeKind::Error, NoticeLogLevel::Error, "error: "},
      {-1, 10089, NoticeRouting::Kind::GlobalWarning, NoticeKind::Error, NoticeLogLevel::Error, "error: "},
      {-1, 1101, NoticeRouting::Kind::GlobalError, NoticeKind::Error, NoticeLogLevel::Warning, "warning: "},
      {-1, 2170, NoticeRouting::Kind::GlobalError, NoticeKind::Error, NoticeLogLevel::Error, "error: "},
      {9000, 200, NoticeRouting::Kind::Addressed, NoticeKind::Error, NoticeLogLevel::Error, "error: "},
      {12, 2109, NoticeRouting::Kind::Addressed, NoticeKind::Warning, NoticeLogLevel::Warning, "warning: "},
  };
  for (const auto& c : cases) {
    const auto routing = classify_notice(fields(c.id, c.code));
    EXPECT_EQ(routing.kind, c.kind) << c.code;
    if (c.kind == NoticeRouting::Kind::Addressed) {
      EXPECT_EQ(routing.notice_kind, c.notice_kind) << c.code;
      EXPECT_EQ(routing.id, c.id);
    }
    const auto line = notice_log_line(routing.notice);
    EXPECT_EQ(line.level, c.level) << c.code;
    // For the first row this gives "connectivity: [2104] m". The id is not part of the line.
    EXPECT_EQ(line.text, std::string(c.prefix) + "[" + std::to_string(c.code) + "] m") << c.code;
  }
  // Kind 0 is a real result and differs from no result, so callers have to test for presence and
  // not for a nonzero value.
  EXPECT_EQ(connectivity_code_kind(2158), 0);
  EXPECT_EQ(connectivity_code_kind(2157), 1);
  EXPECT_EQ(connectivity_code_kind(2108), 2);
  EXPECT_EQ(connectivity_code_kind(2119), 3);
  EXPECT_EQ(connectivity_code_kind(2100), std::nullopt);
}

TEST(Notices, FromErrorMessages) {
  proto::ErrorMessage m;
  m.id = 7;
  // A time of zero that is present must come out as the epoch and not as a missing time.
  m.error_time = 0;
  m.error_code = 201;
  m.error_msg = "Order rejected";
  m.advanced_order_reject_json = "{}";
  const Notice notice = notice_from_error_message(error_frame(m));
  EXPECT_EQ(notice.code, 201);
  EXPECT_EQ(notice.message, "Order rejected");
  EXPECT_EQ(notice.advanced_order_reject_json, "{}");
  ASSERT_TRUE(notice.error_time);
  EXPECT_EQ(format_utc(*notice.error_time), "1970-01-01T00:00:00Z");
  EXPECT_EQ(error_message_fields(error_frame(m)).id, 7);

  // Absent fields: id -1, code 0, empty texts, no time.
  const auto empty = error_message_fields(error_frame(proto::ErrorMessage{}));
  EXPECT_EQ(empty, ErrorMessageFields{});
  EXPECT_EQ(empty.id, -1);

  // A text message: a global error with code 0.
  ResponseMessage text;
  text.fields = {"4", "2", "-1", "2104", "ok"};
  // Without a protobuf body the text fields are not read at all: the 2104 and "ok" given above do
  // not appear in the result.
  EXPECT_EQ(error_message_fields(text), ErrorMessageFields{});
  // A body that does not decode whole keeps what can be read: the code, the id, and the text with
  // its bad bytes replaced (a refusal whose text is not UTF-8 keeps its code).
  struct Damaged {
    std::string hex;
    std::int32_t id;
    std::int32_t code;
    std::string log_line;
  };
  const std::vector<Damaged> damaged = {
      {"22 01 FF", -1, 0, "error: [0] \uFFFD"},
      {"08 07 18 C6 02 22 05 69 6E 20 FF 21", 7, 326, "error: [326] in \uFFFD!"},
      {"18 C6 02 22 09 6E 6F", -1, 326, "error: [326] "},  // the text cut short: the code stays
  };
  // Goes through the same classification and logging as an intact message, so each row shows what
  // would reach the log. Fields that the body lacks keep their defaults, as id -1 and code 0 do in
  // the first row.
  for (const auto& d : damaged) {
    ResponseMessage broken;
    broken.fields = {"4"};
    broken.raw_bytes = testing::hex(d.hex);
    const auto fields = error_message_fields(broken);
    EXPECT_EQ(fields.id, d.id) << d.hex;
    EXPECT_EQ(fields.code, d.code) << d.hex;
    EXPECT_EQ(notice_log_line(classify_notice(fields).notice).text, d.log_line) << d.hex;
  }

  const TwsError as_error = error_message_to_tws_error(error_frame(m));
  EXPECT_EQ(as_error.display(), "[201] Order rejected");
}

TEST(Notices, ErrorTimeRange) {
  // Sets nothing but the time, so the result depends on the range check alone.
  auto time_of = [](std::int64_t ms) {
    ErrorMessageFields f;
    f.error_time = ms;
    return build_notice(f).error_time;
  };
  EXPECT_TRUE(time_of(253402300799000LL));
  EXPECT_FALSE(time_of(253402300800000LL));  // beyond 9999-12-31T23:59:59Z
  // The lower limit itself is accepted and one millisecond less is not. A time out of range leaves
  // the notice without a time and does not reject it, even at the extremes of int64.
  EXPECT_TRUE(time_of(-377705116800000LL));
  EXPECT_FALSE(time_of(-377705116800001LL));
  EXPECT_FALSE(time_of(INT64_MAX));
  EXPECT_FALSE(time_of(INT64_MIN));
}

TEST(NoticeListeners, BroadcastDropsClosedListenersAndKeepsOrder) {
  NoticeListeners listeners;
  auto first = listeners.add_notice_listener();
  // Held in an optional so that this receiver can be destroyed while the list still knows it.
  std::optional<NoticeReceiver> second(listeners.add_notice_listener());
  auto third = listeners.add_notice_listener();
  second.reset();
  listeners.broadcast_notice(Notice{2104, "a", std::nullopt, ""});
  listeners.broadcast_notice(Notice{2106, "b", std::nullopt, ""});
  // The closed listener is gone after broadcasting, without anyone having removed it.
  EXPECT_EQ(listeners.size(), 2u);
  for (auto* receiver : {&first, &third}) {
    EXPECT_EQ(receiver->try_recv()->message, "a");
    // A timeout of zero still delivers a notice that is already queued.
    EXPECT_EQ(receiver->recv_timeout(std::chrono::milliseconds(0))->message, "b");
    EXPECT_FALSE(receiver->try_recv());
  }
  // Closing the list from the sending side ends the receivers, so a thread waiting on one is
  // released.
  listeners.drop_notice_listeners();
  EXPECT_TRUE(first.is_closed());
  EXPECT_FALSE(first.recv_timeout(std::chrono::milliseconds(1000)));  // returns at once: closed
  EXPECT_EQ(listeners.size(), 0u);
}

}  // namespace
}  // namespace kestrova::tws
