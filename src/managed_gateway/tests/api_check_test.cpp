/*
 * Exercises check_api_session end to end against a scripted peer that speaks just enough of the
 * TWS API socket protocol: handshake, greeting, start message, id and account frames, then
 * current-time heartbeats. Helpers build and read length-prefixed frames, session() turns lists of
 * them into a peer handler, and Seen carries what that handler received back to the test body. The
 * fixture supplies an endpoint file, the peer's port and a clock moved by hand, so the
 * fifteen-second reuse window costs no waiting, while socket time-outs still pass in real time. A
 * Seen has to be declared before the peer whose handler refers to it, so that it is destroyed
 * later.
 */
#include "managed_gateway/api_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "managed_gateway/tests/scripted_peer.h"

namespace kestrova::managed_gateway {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedPeer;
using namespace std::chrono_literals;
using Result = std::expected<std::string, std::string>;

// Builds a well-formed frame: a NUL after each field, then a four-byte big-endian payload length
// in front. {"9", "1", "1"} gives a six-byte payload behind the prefix 00 00 00 06.
std::string text_frame(std::initializer_list<std::string_view> fields) {
  std::string payload;
  for (auto field : fields) payload.append(field).push_back('\0');
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string bytes{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return bytes + payload;
}

// Takes the announced length separately from the payload, so a test can announce more than it
// sends, as with raw_frame(10, ...) and two bytes, or announce a forbidden size.
std::string raw_frame(std::uint32_t announced, std::string_view payload) {
  std::string bytes{static_cast<char>(announced >> 24), static_cast<char>(announced >> 16),
                    static_cast<char>(announced >> 8), static_cast<char>(announced)};
  return bytes.append(payload);
}

// What one session peer saw.
struct Seen {
  // Guards the fields below, which the peer's handler writes while the test body may be reading
  // them.
  std::mutex lock;
  std::string handshake;
  // Payload of the start message without its length prefix, since read_frame strips that.
  std::string start;
  int heartbeats = 0;
  // Set once the handler's read comes back empty, which is how it notices that the client has hung
  // up.
  bool closed_by_client = false;
};

// Returns one frame's payload. An empty string means the prefix came up short; a zero-length frame
// looks the same, so callers treat both as the end.
std::string read_frame(int fd) {
  const std::string length = ScriptedPeer::read_exactly(fd, 4);
  if (length.size() < 4) return {};
  // Going through unsigned char prevents sign extension: where char is signed, a length byte of
  // 0xff would otherwise become 0xffffffff and swamp the other three.
  const auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(length[i])); };
  return ScriptedPeer::read_exactly(fd, byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3));
}

// A TWS API peer: greets, sends `after_start` once the start message came, then answers each
// current-time request with the next entry of `heartbeats` (silence once they run out).
ScriptedPeer::Handler session(Seen& seen, std::vector<std::string> after_start, std::vector<std::string> heartbeats = {}) {
  // The frame lists are moved into the handler, but seen is held by reference and must outlive the
  // peer.
  return [&seen, after_start = std::move(after_start), heartbeats = std::move(heartbeats)](int fd) {
    {
      std::lock_guard guard(seen.lock);
      // 17 bytes are "API" and a NUL (4), a length prefix (4) and "v100..176" (9).
      seen.handshake = ScriptedPeer::read_exactly(fd, 17);
    }
    ScriptedPeer::write(fd, text_frame({"176", "20240102 09:30:00 US/Eastern"}));
    const std::string start = read_frame(fd);
    {
      std::lock_guard guard(seen.lock);
      seen.start = start;
    }
    for (const auto& bytes : after_start) ScriptedPeer::write(fd, bytes);
    std::size_t next = 0;
    while (true) {
      const std::string request = read_frame(fd);
      if (request.empty()) break;
      std::lock_guard guard(seen.lock);
      // Counted before the reply goes out, so a test that has received the answer and then takes
      // the lock is sure to see the request included.
      ++seen.heartbeats;
      if (next < heartbeats.size()) ScriptedPeer::write(fd, heartbeats[next++]);
    }
    std::lock_guard guard(seen.lock);
    seen.closed_by_client = true;
  };
}

// Gives each test its own folder with an endpoint file, a hand-moved clock and short socket
// limits. Tests call use() to point the options at a peer, then check() as often as they need with
// one ApiCheckState, which carries the connection and cached result between calls.
class ApiCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("api-check-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // This text reappears in the session key, as in "paper:52611\t7420", so rewriting the file
    // later stands for a new launch.
    set_endpoint("52611\t7420");
    // Cache ages follow now_, which stands still unless a test adds to it.
    options_.now = [this] { return now_; };
    // The limit for a single read is half the whole heartbeat window, so a test can keep reads
    // succeeding and still run out of window.
    options_.limits.io = 300ms;
    options_.limits.window = 600ms;
  }
  void TearDown() override { fs::remove_all(folder_); }

  void set_endpoint(std::string_view text) {
    std::ofstream(folder_ / "agent.endpoint", std::ios::binary | std::ios::trunc) << text;
  }
  void use(const ScriptedPeer& peer) {
    // The port is copied out so that the lambda kept in options_ doesn't refer to the peer, which
    // may be destroyed before the fixture is.
    const std::uint16_t port = peer.port();
    options_.port = [port](std::string_view mode) -> std::optional<std::uint16_t> {
      if (mode == "live" || mode == "paper") return port;
      return std::nullopt;
    };
  }
  Result check(ApiCheckState& state, std::string_view mode = "paper") {
    return check_api_session(state, folder_, mode, options_);
  }

  fs::path folder_;
  ApiCheckOptions options_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

const std::string kNextId = text_frame({"9", "1", "1"});
// The third field is a comma-separated account list; tests vary it to include stray commas, spaces
// and accounts of the wrong mode.
std::string accounts(std::string_view list) { return text_frame({"15", "1", list}); }
// The code sits in the fourth field, so a frame cut off after "-1" carries no code at all.
std::string error(std::string_view code) { return text_frame({"4", "2", "-1", code, "message"}); }

TEST_F(ApiCheckTest, StartsASessionAsTheCheckClient) {
  Seen seen;
  ScriptedPeer peer({session(seen, {accounts("DU1234567"), kNextId})});
  use(peer);
  ApiCheckState state;
  EXPECT_EQ(check(state), Result("4567"));
  ASSERT_TRUE(state.connection.has_value());
  EXPECT_EQ(state.connection->suffix, "4567");
  std::lock_guard guard(seen.lock);
  // The explicit length is needed because the text contains NULs; a plain C string would end after
  // "API".
  EXPECT_EQ(seen.handshake, std::string("API\0\0\0\0\x09v100..176", 17));
  // Three filled fields and one empty field: 3 + 2 + 7 + 1 = 13 bytes. The literal is split
  // because "\0" directly followed by "2" would be read as the octal escape \02.
  EXPECT_EQ(seen.start, std::string("71\0" "2\0" "900019\0\0", 13));
  EXPECT_EQ(state.sessionKey, "paper:52611\t7420");
}

// Plays many session openings, each with a fresh peer and state. A start succeeds once both an id
// and an account list have arrived, in either order, and the suffix comes from the first account
// of the latest list. A wrong-mode list fails even when no id follows, so accounts are judged as
// they arrive rather than at the end.
TEST_F(ApiCheckTest, SessionStartOutcomes) {
  struct Case {
    std::string name;
    std::string mode;
    std::vector<std::string> frames;
    Result expected;
  };
  // Exactly 65536 bytes: "99" and a NUL make 3, then 65532 filler bytes and a closing NUL. That is
  // the largest accepted frame; the "frame too long" case announces one byte more and sends no
  // payload, so the length alone must be refused.
  const std::string big_payload = "99" + std::string(1, '\0') + std::string(65536 - 4, 'x') + std::string(1, '\0');
  const std::vector<Case> cases = {
      {"accounts then id, trailing comma", "paper", {accounts("DU1234567,"), kNextId}, "4567"},
      {"id then accounts", "paper", {kNextId, accounts("DU7654321,DU1111111")}, "4321"},
      {"later accounts replace", "paper", {accounts("DU1111111"), accounts("DU2222222"), kNextId}, "2222"},
      {"live account", "live", {kNextId, accounts("U2222222")}, "2222"},
      {"short account", "live", {kNextId, accounts("U12")}, "U12"},
      {"empty list", "paper", {kNextId, accounts("")}, std::unexpected("account_mode_mismatch")},
      {"only commas", "paper", {kNextId, accounts(",,")}, std::unexpected("account_mode_mismatch")},
      {"two fields", "paper", {kNextId, text_frame({"15", "1"})}, std::unexpected("account_mode_mismatch")},
      {"live account in paper", "paper", {accounts("DU1111111,U2222222")}, std::unexpected("account_mode_mismatch")},
      {"paper account in live", "live", {accounts("DU1234567")}, std::unexpected("account_mode_mismatch")},
      {"sign in the id", "paper", {accounts("DU-12")}, std::unexpected("account_mode_mismatch")},
      {"prefix only", "paper", {accounts("DU")}, std::unexpected("account_mode_mismatch")},
      {"space kept", "paper", {accounts(" DU1234567")}, std::unexpected("account_mode_mismatch")},
      {"paper notice", "paper", {error("10141")}, std::unexpected("paper_notice_requires_confirmation")},
      {"502", "paper", {error("502")}, std::unexpected("broker_disconnected")},
      {"504", "paper", {error("504")}, std::unexpected("broker_disconnected")},
      {"1100", "paper", {kNextId, error("1100")}, std::unexpected("broker_disconnected")},
      {"1300", "paper", {error("1300")}, std::unexpected("broker_disconnected")},
      {"326 is skipped at start", "paper", {error("326"), error("2104"), kNextId, accounts("DU1234567")}, "4567"},
      {"short error skipped", "paper", {text_frame({"4", "2", "-1"}), kNextId, accounts("DU1234567")}, "4567"},
      {"id only", "paper", {kNextId}, std::unexpected("api_session_incomplete")},
      {"accounts only", "paper", {accounts("DU1234567")}, std::unexpected("api_session_incomplete")},
      {"frame too long", "paper", {raw_frame(65537, "")}, std::unexpected("invalid_api_frame")},
      {"empty frame", "paper", {raw_frame(0, "")}, std::unexpected("invalid_api_frame")},
      {"not utf-8", "paper", {raw_frame(3, std::string_view("9\0\xff", 3))}, std::unexpected("invalid_api_frame")},
      {"largest frame", "paper", {raw_frame(65536, big_payload), kNextId, accounts("DU1234567")}, "4567"},
      {"truncated frame", "paper", {raw_frame(10, std::string_view("9\0", 2))}, std::unexpected("api_session_incomplete")},
  };
  for (const auto& c : cases) {
    Seen seen;
    // After the listed frames the handler waits for a request instead of closing, so the
    // incomplete and truncated cases end through the client's read limit.
    ScriptedPeer peer({session(seen, c.frames)});
    use(peer);
    ApiCheckState state;
    EXPECT_EQ(check(state, c.mode), c.expected) << c.name;
    // A failed start must not leave a connection in the state, where the next check could mistake
    // it for a live session.
    EXPECT_EQ(state.connection.has_value(), c.expected.has_value()) << c.name;
  }
}

// The handler takes the handshake and returns without a greeting, which is reported with the same
// word as a session that stops halfway.
TEST_F(ApiCheckTest, PeerThatNeverGreets) {
  ScriptedPeer peer({[](int fd) { ScriptedPeer::read_exactly(fd, 17); }});
  use(peer);
  ApiCheckState state;
  EXPECT_EQ(check(state), Result(std::unexpected("api_session_incomplete")));
}

TEST_F(ApiCheckTest, ModeWithoutAnEndpointOpensNoConnection) {
  ApiCheckState state;
  // With no port function set, the port comes from the built-in mapping, which matches modes
  // case-sensitively: "live" gives 4001, while "Live" gives no endpoint.
  options_.port = nullptr;
  EXPECT_EQ(check(state, "Live"), Result(std::unexpected("invalid_mode_endpoint")));
  EXPECT_EQ(api_check_port("live"), std::optional<std::uint16_t>(4001));
  EXPECT_EQ(api_check_port("paper"), std::optional<std::uint16_t>(4002));
  EXPECT_EQ(api_check_port("Paper"), std::nullopt);
}

TEST_F(ApiCheckTest, NothingListening) {
  std::uint16_t port;
  {
    // The peer exists just long enough to obtain a port number; once this scope ends, nothing is
    // expected to accept there.
    Seen seen;
    ScriptedPeer closed({session(seen, {})});
    port = closed.port();
  }
  options_.port = [port](std::string_view) -> std::optional<std::uint16_t> { return port; };
  ApiCheckState state;
  EXPECT_EQ(check(state), Result(std::unexpected("api_unavailable")));
}

TEST_F(ApiCheckTest, ResultsAreReusedForFifteenSeconds) {
  Seen seen;
  const std::string time = text_frame({"49", "1", "1700000000"});
  // Two time replies for the two heartbeats expected; a third request would meet silence and fail
  // the check.
  ScriptedPeer peer({session(seen, {kNextId, accounts("DU1234567")}, {time, time})});
  use(peer);
  ApiCheckState state;
  EXPECT_EQ(check(state), Result("4567"));
  now_ += 10s;
  EXPECT_EQ(check(state), Result("4567"));
  now_ += 4999ms;  // 14.999 s after the first check began
  EXPECT_EQ(check(state), Result("4567"));
  EXPECT_EQ(seen.heartbeats, 0);
  // Reaches exactly 15 s, the first age at which the result is no longer reused and a heartbeat
  // goes out.
  now_ += 1ms;
  EXPECT_EQ(check(state), Result("4567"));
  {
    std::lock_guard guard(seen.lock);
    EXPECT_EQ(seen.heartbeats, 1);
  }
  // The next window counts from the check that asked.
  now_ += 14s;
  // The clock reads 29 s, but the last real check was at 15 s, so the result is 14 s old and still
  // reused. One second later it is due again.
  EXPECT_EQ(check(state), Result("4567"));
  now_ += 1s;
  EXPECT_EQ(check(state), Result("4567"));
  std::lock_guard guard(seen.lock);
  EXPECT_EQ(seen.heartbeats, 2);
  // Both heartbeats travelled over the kept connection rather than opening new ones.
  EXPECT_EQ(peer.connections(), 1);
}

TEST_F(ApiCheckTest, ErrorsAreReusedToo) {
  std::uint16_t port;
  {
    Seen seen;
    ScriptedPeer closed({session(seen, {})});
    port = closed.port();
  }
  int asked = 0;
  options_.port = [&](std::string_view) -> std::optional<std::uint16_t> {
    ++asked;
    return port;
  };
  ApiCheckState state;
  EXPECT_EQ(check(state), Result(std::unexpected("api_unavailable")));
  now_ += 14s;
  EXPECT_EQ(check(state), Result(std::unexpected("api_unavailable")));
  EXPECT_EQ(asked, 1);
  now_ += 1s;
  check(state);
  EXPECT_EQ(asked, 2);
}

TEST_F(ApiCheckTest, ANewLaunchOrModeStartsANewSession) {
  Seen first;
  Seen second;
  Seen third;
  // Handlers serve connections in the order listed, so the suffix in each result shows which
  // session answered.
  ScriptedPeer peer({session(first, {kNextId, accounts("DU1111111")}), session(second, {kNextId, accounts("DU2222222")}),
                     session(third, {kNextId, accounts("U3333333")})});
  use(peer);
  ApiCheckState state;
  EXPECT_EQ(check(state), Result("1111"));
  // Two seconds is well inside the reuse window, so the new result below can come only from the
  // changed endpoint text. The later switch to "live" likewise works through the mode part of the
  // key.
  now_ += 2s;
  set_endpoint("52612\t7421");
  EXPECT_EQ(check(state), Result("2222"));
  EXPECT_EQ(state.sessionKey, "paper:52612\t7421");
  now_ += 2s;
  EXPECT_EQ(check(state, "live"), Result("3333"));
  EXPECT_EQ(peer.connections(), 3);
  // The handler notices the hang-up on its own schedule, hence polling. The state is still alive
  // here, so the close has to come from the session being replaced and not from the state's
  // destruction.
  for (int i = 0; i < 3000; ++i) {  // up to 30 s on a busy machine
    {
      // Held for the look alone and released before the sleep, or the handler could not take it to
      // set the flag.
      std::lock_guard guard(first.lock);
      if (first.closed_by_client) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard guard(first.lock);
  EXPECT_TRUE(first.closed_by_client);
}

// Opens a session, ages it to 15 s and varies the answer to the current-time request. The time
// must be a positive number that fits 64 unsigned bits: 18446744073709551615 passes and one more
// fails. Codes are judged differently than at the start: 326 now ends the session, and 10141 is
// skipped.
TEST_F(ApiCheckTest, ProvingAKeptConnectionAlive) {
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    Result expected;
  };
  // Each entry answers one request, so cases that need several frames before the time join them
  // into one string. As separate entries, the second would wait for a request that never comes.
  const std::vector<Case> cases = {
      {"time", {text_frame({"49", "1", "1700000000"})}, "4567"},
      {"time with plus", {text_frame({"49", "1", "+1700000000"})}, "4567"},
      {"largest time", {text_frame({"49", "1", "18446744073709551615"})}, "4567"},
      {"time too large", {text_frame({"49", "1", "18446744073709551616"})}, std::unexpected("invalid_api_heartbeat")},
      {"zero", {text_frame({"49", "1", "0"})}, std::unexpected("invalid_api_heartbeat")},
      {"minus", {text_frame({"49", "1", "-5"})}, std::unexpected("invalid_api_heartbeat")},
      {"letter", {text_frame({"49", "1", "17a"})}, std::unexpected("invalid_api_heartbeat")},
      {"missing", {text_frame({"49", "1"})}, std::unexpected("invalid_api_heartbeat")},
      {"326", {error("326")}, std::unexpected("broker_disconnected")},
      {"1100", {error("1100")}, std::unexpected("broker_disconnected")},
      {"10141 skipped", {error("10141") + text_frame({"49", "1", "5"})}, "4567"},
      {"others skipped", {kNextId + accounts("DU1") + text_frame({"49", "1", "5"})}, "4567"},
      {"silence", {}, std::unexpected("api_session_incomplete")},
      {"bad frame", {raw_frame(70000, "")}, std::unexpected("invalid_api_frame")},
  };
  for (const auto& c : cases) {
    Seen seen;
    ScriptedPeer peer({session(seen, {kNextId, accounts("DU1234567")}, c.replies)});
    use(peer);
    ApiCheckState state;
    ASSERT_EQ(check(state), Result("4567")) << c.name;
    now_ += 15s;
    EXPECT_EQ(check(state), c.expected) << c.name;
    // A failed proof also drops the connection, so a later check cannot reuse it.
    EXPECT_EQ(state.connection.has_value(), c.expected.has_value()) << c.name;
  }
}

TEST_F(ApiCheckTest, HeartbeatWindowRunsOutWhileFramesKeepComing) {
  // A peer that drips unrelated frames after the current-time request, faster than the read time-out.
  ScriptedPeer dripping({[&](int fd) {
    ScriptedPeer::read_exactly(fd, 17);
    ScriptedPeer::write(fd, text_frame({"176", "x"}));
    read_frame(fd);
    ScriptedPeer::write(fd, kNextId + accounts("DU1234567"));
    read_frame(fd);
    // Frames come every 100 ms, inside the 300 ms read limit, so no single read expires. They go
    // on for about 2 s, past the 600 ms window, which must therefore end the wait with its own
    // error word.
    for (int i = 0; i < 20; ++i) {
      ScriptedPeer::write(fd, text_frame({"2104", "farm OK"}));
      std::this_thread::sleep_for(100ms);
    }
  }});
  use(dripping);
  ApiCheckState state;
  ASSERT_EQ(check(state), Result("4567"));
  now_ += 15s;
  EXPECT_EQ(check(state), Result(std::unexpected("api_heartbeat_timeout")));
  EXPECT_FALSE(state.connection.has_value());
}

// A peer that drips a frame, one byte every 100 ms, fails the frame's read once its deadline passes,
// wherever it stalls: the greeting, a frame of the session's start, or the current time.
TEST_F(ApiCheckTest, ATricklingFrameIsBoundedAsAWhole) {
  // The announced size is allowed, so the length check passes, but 400 payload bytes can never
  // complete the frame. Bytes arrive faster than the read limit, so a limit restarted by each byte
  // would not fire.
  const std::string dripped = raw_frame(65536, std::string(400, 'x'));
  enum class Stage { greeting, session_start, current_time };
  // Plays its part up to the stage, then drips the frame that the stage waits for.
  const auto dripping_at = [&](Stage stage) -> ScriptedPeer::Handler {
    // The stage is copied because it is a parameter that is gone when the handler runs; the
    // dripped bytes are reached by reference and outlive the peers.
    return [&, stage](int fd) {
      ScriptedPeer::read_exactly(fd, 17);
      if (stage != Stage::greeting) {
        ScriptedPeer::write(fd, text_frame({"176", "x"}));
        read_frame(fd);
        // For the session start the account list is held back, so the client is still waiting for
        // a frame when the dripping begins.
        ScriptedPeer::write(fd, stage == Stage::session_start ? kNextId : kNextId + accounts("DU1234567"));
      }
      if (stage == Stage::current_time) read_frame(fd);
      ScriptedPeer::trickle(fd, dripped, 100ms);
    };
  };
  struct Case {
    std::string name;
    ScriptedPeer::Handler handler;
    bool kept;  // the first check starts a session and the second proves it alive
  };
  const std::vector<Case> cases = {
      {"greeting", dripping_at(Stage::greeting), false},
      {"session start", dripping_at(Stage::session_start), false},
      {"current time", dripping_at(Stage::current_time), true},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({c.handler});
    use(peer);
    ApiCheckState state;
    if (c.kept) {
      ASSERT_EQ(check(state), Result("4567")) << c.name;
      now_ += 15s;
    }
    // Measured on the real clock, since now_ does not advance during a check.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(check(state), Result(std::unexpected("api_session_incomplete"))) << c.name;
    const auto took = std::chrono::steady_clock::now() - started;
    // One frame's deadline plus a generous margin for a loaded machine; dripping goes on for 15 s.
    EXPECT_LT(took, options_.limits.io + 4s)
        << c.name << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_FALSE(state.connection.has_value()) << c.name;
  }
}

TEST(ApiCheckAccounts, ModeAndSuffix) {
  // An empty list is no mismatch for this function, though a session that receives one fails with
  // account_mode_mismatch; that refusal is made elsewhere.
  EXPECT_FALSE(accounts_mismatch_mode({}, "paper"));
  EXPECT_FALSE(accounts_mismatch_mode({"DU1234567", "DUabc"}, "paper"));
  // A mode other than "paper" and "live" sets no rule here, so nothing can mismatch.
  EXPECT_FALSE(accounts_mismatch_mode({"DU1234567"}, "demo"));
  EXPECT_TRUE(accounts_mismatch_mode({"U1234567"}, "paper"));
  EXPECT_TRUE(accounts_mismatch_mode({"DU\xc3\xa9"}, "paper"));
  EXPECT_FALSE(accounts_mismatch_mode({"U1"}, "live"));
  EXPECT_TRUE(accounts_mismatch_mode({"U"}, "live"));
  EXPECT_EQ(account_suffix("DU1234567"), "4567");
  EXPECT_EQ(account_suffix("U12"), "U12");
  // The suffix counts characters, not bytes: the last four are 2, a two-byte letter, a three-byte
  // sign and 9, seven bytes in all. The literal is split before "9" because the hex escape would
  // otherwise absorb it.
  EXPECT_EQ(account_suffix("DU12\xc3\xa9\xe2\x82\xac" "9"), "2\xc3\xa9\xe2\x82\xac" "9");
}

}  // namespace
}  // namespace kestrova::managed_gateway
