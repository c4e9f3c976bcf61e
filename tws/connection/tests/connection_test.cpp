/*
 * Checks, without a socket, how the text of a handshake reply becomes a connection time and a
 * zone, and how long the client waits before each reconnection attempt. The first test goes row by
 * row through good, incomplete and impossible times, the second counts the log lines of such
 * replies and takes apart the error for an unknown zone, and the third lists twelve delays in a
 * row. The tests share no state.
 */
#include "tws/connection/connection.h"

#include <gtest/gtest.h>

#include "tws/connection/tests/test_support.h"

namespace kestrova::tws {
namespace {

using testing::LogCapture;

TEST(HandshakeReplyTest, ConnectionTimeAndZone) {
  struct Case {
    std::string text;
    std::string local;  // empty: no time
    std::string zone;   // empty: no zone
    // Looked at only when local is set, so rows without a time leave it at 0.
    long offset_minutes;
  };
  const std::vector<Case> cases = {
      {"20240102 09:30:00 US/Eastern", "2024-01-02 09:30:00", "US/Eastern", -300},
      {"20240702 09:30:00 US/Eastern", "2024-07-02 09:30:00", "US/Eastern", -240},
      {"20240102 09:30:00 China Standard Time", "2024-01-02 09:30:00", "Asia/Shanghai", 480},
      {"20240102 09:30:00", "", "", 0},               // two pieces: neither, no error
      {"2024-01-02 09:30:00 UTC", "", "Etc/UTC", 0},  // unparsable date: the zone only (UTC is a Windows name)
      {"20240231 09:30:00 UTC", "", "Etc/UTC", 0},    // no such day
      {"20240310 02:30:00 US/Eastern", "", "US/Eastern", 0},  // skipped by the clock change
      {"20241103 01:30:00 US/Eastern", "2024-11-03 01:30:00", "US/Eastern", -240},  // repeated: first reading
  };
  for (const auto& c : cases) {
    auto parsed = parse_handshake_reply(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->time_zone ? parsed->time_zone->name() : "", c.zone) << c.text;
    if (c.local.empty()) {
      EXPECT_FALSE(parsed->connection_time) << c.text;
    } else {
      ASSERT_TRUE(parsed->connection_time) << c.text;
      EXPECT_EQ(date::format("%F %T", parsed->connection_time->get_local_time()), c.local);
      // The local text alone cannot tell the two readings of a repeated hour apart: 01:30 on
      // 2024-11-03 occurs at -240 and again at -300 minutes.
      EXPECT_EQ(parsed->connection_time->get_info().offset, std::chrono::minutes(c.offset_minutes)) << c.text;
    }
  }
}

TEST(HandshakeReplyTest, LogsAndZoneFailures) {
  LogCapture log;
  EXPECT_TRUE(parse_handshake_reply("20240102 09:30:00"));
  EXPECT_EQ(log.count("error", "Invalid connection time format: "), 1);
  EXPECT_TRUE(parse_handshake_reply("2024010 09:30:00 UTC"));
  EXPECT_EQ(log.count("warning", "Could not parse connection time from 2024010 09:30:00: "), 1);
  EXPECT_TRUE(parse_handshake_reply("20240310 02:30:00 US/Eastern"));
  EXPECT_EQ(log.count("warning", "Error setting timezone"), 1);
  // The zone is resolved before the date is looked at.
  auto unknown = parse_handshake_reply("bad text here");
  ASSERT_FALSE(unknown);
  ASSERT_TRUE(unknown.error().is<TwsError::UnsupportedTimeZone>());
  EXPECT_EQ(unknown.error().get_if<TwsError::UnsupportedTimeZone>()->zone, "here");
}

TEST(ReconnectDelayTest, GrowsThenStaysAtThirtySeconds) {
  std::vector<long long> delays;
  for (int attempt = 1; attempt <= 12; ++attempt) delays.push_back(reconnect_delay(attempt).count());
  // Up to 21 each delay is the sum of the two before it; 13 + 21 = 34 would pass the limit, so 30
  // follows from the eighth attempt on.
  EXPECT_EQ(delays, (std::vector<long long>{1, 2, 3, 5, 8, 13, 21, 30, 30, 30, 30, 30}));
}

}  // namespace
}  // namespace kestrova::tws
