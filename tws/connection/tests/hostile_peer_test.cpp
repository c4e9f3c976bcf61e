// The handshake against peers that trickle, flood, lie or stall: each attempt ends within its
// deadline with a clear error, and no session opens without the next valid order id and the
// managed accounts.
#include <gtest/gtest.h>

#include <chrono>

#include "tws/connection/client.h"
#include "tws/connection/connection.h"
#include "tws/connection/tests/hostile_peer.h"
#include "tws/connection/tests/test_support.h"

namespace kestrova::tws {
namespace {

using namespace std::chrono_literals;
using testing::HostilePeer;
using testing::LogCapture;
using testing::Pb;
using Bytes = HostilePeer::Bytes;

Bytes next_valid_id(std::int64_t id) { return HostilePeer::frame(HostilePeer::proto(9, Pb().varint(1, id).bytes)); }
Bytes accounts(const std::string& list) { return HostilePeer::frame(HostilePeer::proto(15, Pb().string(1, list).bytes)); }
Bytes notice(std::int32_t code, const std::string& text, std::int32_t id = -1) {
  return HostilePeer::frame(HostilePeer::proto(4, Pb().varint(1, id).varint(3, code).string(4, text).bytes));
}
Bytes good_reply(const std::string& version = "222") { return HostilePeer::frame(HostilePeer::reply(version)); }

// The deadline a case proves: the one for each handshake frame, the one for the whole handshake,
// or none (the peer's own answer ends the attempt; both deadlines are then far away, so that a
// slow sanitizer build on a busy machine never turns a content error into a time-out).
enum class Deadline { None, Frame, Whole };

constexpr auto kShortFrame = 2000ms;
constexpr auto kShortWhole = 3000ms;
constexpr auto kFarAway = 120000ms;
// How far a busy machine running a sanitizer build may lag behind a deadline. It stays well below
// the gap between a short deadline and a far one, so the bound still tells which deadline ended
// the attempt; without any deadline the peers below would hold the attempt for ever.
constexpr auto kLag = 30000ms;
// What ends a wait that only a lost answer would make endless. Reading and logging a peer's 16 MiB
// under a sanitizer build on a busy machine takes its own time, which no bound here may cut short.
constexpr auto kHang = 300000ms;

TEST(HostilePeer, EveryHandshakeEndsInTimeWithAClearError) {
  struct Case {
    std::string name;
    std::function<void(HostilePeer&)> script;
    std::string error_prefix;  // empty: the session opens
    Deadline deadline = Deadline::None;
  };
  const std::vector<Case> cases = {
      {"a well-behaved peer",
       [](HostilePeer& peer) { peer.send_raw(good_reply()), peer.send_raw(next_valid_id(17)), peer.send_raw(accounts("DU1")); },
       ""},
      {"a reply trickled one byte every half second",
       [](HostilePeer& peer) {
         peer.send_raw(HostilePeer::be32(1000));
         while (!peer.stopped() && peer.send_raw({'2'})) peer.pause(500ms);
       },
       "no handshake message from TWS/Gateway within 2000 ms", Deadline::Frame},
      {"the order id trickled one byte every half second",
       [](HostilePeer& peer) {
         peer.send_raw(good_reply());
         peer.send_raw(accounts("DU1"));
         for (std::uint8_t byte : next_valid_id(17)) {
           if (peer.stopped() || !peer.send_raw({byte})) break;
           peer.pause(500ms);
         }
       },
       "no handshake message from TWS/Gateway within 2000 ms", Deadline::Frame},
      {"harmless notices forever, one a second",
       [](HostilePeer& peer) {
         peer.send_raw(good_reply());
         while (!peer.stopped() && peer.send_raw(notice(2104, "Market data farm connection is OK"))) peer.pause(1000ms);
       },
       "the handshake with TWS/Gateway did not complete within 3000 ms", Deadline::Whole},
      {"harmless notices forever, as fast as they go",
       [](HostilePeer& peer) {
         peer.send_raw(good_reply());
         for (int k = 0; k < 5000 && peer.send_raw(notice(2104, "OK")); ++k) {
         }
       },
       "connection rejected: TWS/Gateway sent 101 other messages instead of the next valid order id and the managed accounts"},
      {"accounts but never the order id",
       [](HostilePeer& peer) {
         peer.send_raw(good_reply());
         peer.send_raw(accounts("DU1,DU2"));
         for (int k = 0; k < 200 && peer.send_raw(notice(2106, "OK")); ++k) {
         }
       },
       "connection rejected: TWS/Gateway sent 101 other messages instead of the next valid order id"},
      {"server version 212", [](HostilePeer& peer) { peer.send_raw(good_reply("212")); },
       "server version 213 required, got 212"},
      {"server version -1", [](HostilePeer& peer) { peer.send_raw(good_reply("-1")); }, "server version 213 required, got -1"},
      {"server version 226", [](HostilePeer& peer) { peer.send_raw(good_reply("226")); },
       "connection rejected: TWS/Gateway chose server version 226, outside the versions 213 to 225 that this client offered"},
      {"server version 2000000000", [](HostilePeer& peer) { peer.send_raw(good_reply("2000000000")); },
       "connection rejected: TWS/Gateway chose server version 2000000000, outside"},
      {"an order id message without the id",
       [](HostilePeer& peer) { peer.send_raw(good_reply()), peer.send_raw(HostilePeer::frame(HostilePeer::proto(9, {}))); },
       "connection rejected: TWS/Gateway sent its next valid order id message without an order id"},
      {"order id 0", [](HostilePeer& peer) { peer.send_raw(good_reply()), peer.send_raw(next_valid_id(0)); },
       "connection rejected: TWS/Gateway sent an unusable next valid order id: 0"},
      {"a negative order id", [](HostilePeer& peer) { peer.send_raw(good_reply()), peer.send_raw(next_valid_id(-5)); },
       "connection rejected: TWS/Gateway sent an unusable next valid order id: -5"},
      {"order id 0 behind a field this client does not know",
       [](HostilePeer& peer) {
         peer.send_raw(good_reply());
         peer.send_raw(HostilePeer::frame(HostilePeer::proto(9, Pb().string(7, "extra").varint(1, 0).bytes)));
       },
       "connection rejected: TWS/Gateway sent an unusable next valid order id: 0"},
      {"an order id beyond 32 bits",
       [](HostilePeer& peer) { peer.send_raw(good_reply()), peer.send_raw(next_valid_id((1LL << 40) + 17)); },
       "connection rejected: TWS/Gateway sent an unusable next valid order id: 1099511627793"},
      {"an order id at the 32-bit limit",
       [](HostilePeer& peer) { peer.send_raw(good_reply()), peer.send_raw(next_valid_id(2147483647)); },
       "connection rejected: TWS/Gateway sent an unusable next valid order id: 2147483647"},
      {"an empty list of accounts",
       [](HostilePeer& peer) { peer.send_raw(good_reply()), peer.send_raw(next_valid_id(17)), peer.send_raw(accounts(",")); },
       "connection rejected: TWS/Gateway sent an empty list of managed accounts"},
      {"a 16 MiB order id message in text form",
       [](HostilePeer& peer) {
         peer.send_raw(good_reply());
         peer.send_raw(HostilePeer::frame(HostilePeer::text(9, {"1", std::string(16 * 1024 * 1024 - 16, '7')})));
       },
       "UnexpectedResponse: ResponseMessage"},
      // What a peer sends is quoted in part only (the text's size is checked below for every case).
      {"a version reply of 16 MiB of garbage",
       [](HostilePeer& peer) { peer.send_raw(HostilePeer::frame(Bytes(16 * 1024 * 1024 - 16, '#'))); },
       "parse error: 1 - ####"},
      {"a version field of 1 MiB", [](HostilePeer& peer) { peer.send_raw(good_reply(std::string(1024 * 1024, '9'))); },
       "parse error: 1 - 9999"},
      {"a time zone of 1 MiB",
       [](HostilePeer& peer) {
         peer.send_raw(HostilePeer::frame(HostilePeer::reply("222", "20240102 09:30:00 " + std::string(1024 * 1024, 'Z'))));
       },
       "unrecognized IB Gateway timezone \"ZZZZ"},
      {"a refusal whose text is not UTF-8",
       [](HostilePeer& peer) {
         peer.send_raw(good_reply());
         peer.send_raw(notice(326, "Unable to connect as the client id is already in use \xff\xfe"));
         peer.hang_up();
       },
       "connection rejected: [326] Unable to connect as the client id is already in use"},
      {"a refusal of 16 MiB",
       [](HostilePeer& peer) {
         peer.send_raw(good_reply());
         peer.send_raw(notice(502, std::string(16 * 1024 * 1024 - 64, 'r')));
         peer.hang_up();
       },
       "connection rejected: [502] rrrr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostilePeer peer(c.script);
    ConnectionOptions options;
    options.handshake_frame_timeout = c.deadline == Deadline::Frame ? kShortFrame : kFarAway;
    options.handshake_timeout = c.deadline == Deadline::Whole ? kShortWhole : kFarAway;
    const auto start = std::chrono::steady_clock::now();
    auto connection = TwsConnection::open_tws_connection(peer.address(), 7, nullptr, options);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Ended by the deadline it names: not before it, and not by a later one.
    const auto fired = c.deadline == Deadline::Frame ? options.handshake_frame_timeout : options.handshake_timeout;
    if (c.deadline != Deadline::None) {
      EXPECT_GE(elapsed, fired);
    }
    EXPECT_LT(elapsed, fired + kLag);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(connection) << connection.error().display();
      EXPECT_EQ((*connection)->connection_metadata().next_order_id, 17);
      EXPECT_EQ((*connection)->connection_metadata().managed_accounts, "DU1");
      continue;
    }
    ASSERT_FALSE(connection);
    const std::string text = connection.error().display();
    EXPECT_EQ(text.rfind(c.error_prefix, 0), 0u) << text.substr(0, 300);
    EXPECT_LT(text.size(), 1024u);
  }
}

// After the handshake, what a peer sends of 16 MiB (a notice, a frame that nobody waits for)
// reaches the request's error text and the log lines in part only, and an ordinary text whole.
TEST(HostilePeer, HugeValuesAfterTheHandshakeMakeSmallTextsAndLogLines) {
  const std::size_t huge = 16 * 1024 * 1024 - 64;
  constexpr std::int32_t kNobody = 999;
  constexpr std::uint8_t kRequestWireId = 209;  // a contract details request
  struct Case {
    std::string name;
    std::function<Bytes(std::int32_t request_id)> frames;  // sent once the client's request arrived
    std::string error;     // the start of the request's first error: the frames' or the closing one
    std::string log_line;  // "level|start" of the line that the frames make; empty: none
  };
  const std::string closing = "[200] No security definition has been found for the request";
  const std::vector<Case> cases = {
      {"a notice of 16 MiB to the request", [&](std::int32_t id) { return notice(321, std::string(huge, 'n'), id); },
       "[321] " + std::string(kNoticeTextLimit, 'n') + "… (16777152 bytes)", ""},
      {"a global error notice of 16 MiB", [&](std::int32_t) { return notice(502, std::string(huge, 'g')); }, closing,
       "error|error: [502] gggg"},
      {"a notice of 16 MiB to nobody", [&](std::int32_t) { return notice(201, std::string(huge, 'o'), kNobody); },
       closing, "info|no recipient for error (id=999): [201] oooo"},
      {"a tick of 16 MiB for a request nobody holds",
       [&](std::int32_t) {
         return HostilePeer::frame(
             HostilePeer::proto(46, Pb().varint(1, kNobody).string(3, std::string(huge, 't')).bytes));
       },
       closing, "info|no recipient found for: ResponseMessage { i: 0, fields: [\"46\"], raw_bytes: Some([8, 231, 7, "},
      {"a text frame of 16 MiB without a readable request id",
       [&](std::int32_t) {
         return HostilePeer::frame(HostilePeer::text(52, {"1", std::string(huge, 'x')}));
       },
       closing, "info|no recipient found for: ResponseMessage { i: 0, fields: [\"52\", \"1\", \"xxxx"},
      {"an execution of 16 MiB for an order nobody holds",
       [&](std::int32_t) {
         const Pb execution = Pb().varint(1, kNobody).string(2, std::string(huge, 'e'));
         return HostilePeer::frame(HostilePeer::proto(11, Pb().varint(1, kNobody).message(3, execution).bytes));
       },
       closing, "warning|could not route message ResponseMessage { i: 0, fields: [\"11\"]"},
      {"a commission report of 16 MiB for an execution never seen",
       [&](std::int32_t) {
         return HostilePeer::frame(HostilePeer::proto(59, Pb().string(1, std::string(huge, 'c')).bytes));
       },
       closing, "warning|no recipient found for: cccc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LogCapture log;
    std::atomic<std::int32_t> request_id{0};
    HostilePeer peer([&](HostilePeer& p) {
      p.send_raw(good_reply()), p.send_raw(next_valid_id(17)), p.send_raw(accounts("DU1"));
      Bytes request;
      while (request.size() < 4 || request[3] != kRequestWireId) {  // the start message comes first
        request = p.receive_frame();
        if (request.empty()) return;
      }
      const std::int32_t id = request_id.load();
      p.send_raw(c.frames(id));
      // Read after the frames above: once the request has it, their log lines are written.
      p.send_raw(notice(200, "No security definition has been found for the request", id));
    });
    auto client = tws_connect(peer.address(), 7);
    ASSERT_TRUE(client) << client.error().display();
    request_id = (*client)->take_request_id();
    auto subscription = (*client)->client_send_request(request_id, testing::request_bytes(kRequestWireId, request_id));
    ASSERT_TRUE(subscription) << subscription.error().display();
    // Ended by the peer's notices, or by the bound should the client lose them.
    const auto item = subscription->subscription_next(kHang);
    ASSERT_TRUE(item && item->as_error());
    const std::string text = item->as_error()->display();
    EXPECT_EQ(text, c.error) << text.substr(0, 300);
    if (!c.log_line.empty()) {
      const auto level = c.log_line.substr(0, c.log_line.find('|'));
      EXPECT_EQ(log.count(level, c.log_line.substr(level.size() + 1)), 1) << c.log_line;
    }
    for (const auto& line : log.lines()) EXPECT_LT(line.size(), 4096u) << line.substr(0, 300);
  }
}

}  // namespace
}  // namespace kestrova::tws
