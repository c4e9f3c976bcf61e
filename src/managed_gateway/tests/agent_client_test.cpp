/*
 * Checks the client side of the agent protocol, from the files that name the agent to the answer
 * line. Most tests write "agent.endpoint" and "control-token" into a folder of their own, start a
 * scripted peer there and compare the result of `agent_request`. In the exchange, the client sends
 * a nonce, the peer returns a proof made from token and nonce, and only then does the client send
 * the token with its command. Failures are told apart by their error words, and time limits are
 * shortened so that stalls end quickly. The last test runs the same exchange against a Java agent
 * and is built only when its macros are defined.
 */
#include "managed_gateway/agent_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "managed_gateway/loopback.h"
#include "managed_gateway/tests/scripted_peer.h"
#include "platform/process.h"

namespace kestrova::managed_gateway {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedPeer;
using namespace std::chrono_literals;

// Has the length and the digits of a real control token, so tests that expect success pass the
// format check.
const std::string kToken(64, 'a');
constexpr std::chrono::milliseconds kDrip{200};  // between two bytes of a trickling peer

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Gives each test an empty folder. The process id and the test name in its path keep parallel runs
// apart, and removing it first clears what an aborted run with the same id left behind.
class AgentClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("agent-client-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The agent's socket in the runtime folder.
  std::string socket() const { return (folder_ / "agent.sock").string(); }

  // "agent.endpoint" as the agent writes it: its socket (or, an agent of an earlier version, its
  // loopback port), a tab and its process id.
  void announce(std::string_view address, std::string_view token = kToken) {
    // The process id is a fixed filler: these tests need only the address before the tab.
    write_text(folder_ / "agent.endpoint", std::string(address) + "\t4242");
    write_text(folder_ / "control-token", token);
  }

  fs::path folder_;
};

// An agent that proves the token, records the request line and answers the given bytes.
ScriptedPeer::Handler agent(std::string answer, std::string* request = nullptr, std::string token = kToken) {
  // The handler owns copies of the answer and the token, but `request` stays a pointer, so the
  // string behind it must outlive the peer.
  return [answer = std::move(answer), request, token](int fd) {
    // The order is part of the protocol: the proof depends on the nonce, and the client holds back
    // its request line until it has the proof.
    const std::string nonce = ScriptedPeer::read_line(fd);
    ScriptedPeer::write(fd, agent_proof(token, nonce) + "\n");
    const std::string line = ScriptedPeer::read_line(fd);
    if (request) *request = line;
    ScriptedPeer::write(fd, answer);
  };
}

TEST(AgentEndpoint, PortPartOfTheEndpointFile) {
  // The port ends at the first tab or at the end of the text. One leading plus sign is accepted,
  // while spaces, a minus sign and a second plus are not. 65535 is the last value that fits; 65536
  // and the twenty-digit number must be refused and not wrapped.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"52611\t7420", 52611}, {"+52611", 52611}, {"52611", 52611}, {"0", 0}, {"65535", 65535},
      {"52611\t", 52611},     {"52611 ", {}},     {"52611 7420", {}}, {"65536", {}}, {"", {}},
      {"\t7420", {}},         {"+", {}},          {"-1", {}},         {" 52611", {}}, {"++1", {}},
      {"5261a", {}},          {"99999999999999999999", {}},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_endpoint_port(text), port) << text;
}

// Moves through the checks in the order in which the client makes them: endpoint present, endpoint
// valid, token present, token valid. No peer runs here, so each of these errors has to arise
// before a connection is tried.
TEST_F(AgentClientTest, FilesDecideBeforeAnyConnection) {
  EXPECT_EQ(agent_request(folder_, "STATE").error(), "agent_starting");
  // Bytes that are not UTF-8 give the same error as a missing file, unlike the readable but
  // malformed endpoint below.
  write_text(folder_ / "agent.endpoint", "\xff\xfe");
  EXPECT_EQ(agent_request(folder_, "STATE").error(), "agent_starting");
  write_text(folder_ / "agent.endpoint", "52611 7420");
  EXPECT_EQ(agent_request(folder_, "STATE").error(), "invalid_agent_endpoint");
  write_text(folder_ / "agent.endpoint", "52611\t7420");
  EXPECT_EQ(agent_request(folder_, "STATE").error(), "missing_agent_token");
  // The lengths are 65, 63 and 0. The first case shows that a trailing newline is not trimmed
  // away.
  for (const std::string& token : {kToken + "\n", kToken.substr(1), std::string()}) {
    write_text(folder_ / "control-token", token);
    EXPECT_EQ(agent_request(folder_, "STATE").error(), "invalid_agent_token") << token.size();
  }
  // The length is right at 64 bytes, but the text is not UTF-8, which counts as a missing token
  // and not as an invalid one.
  write_text(folder_ / "control-token", std::string(63, 'a') + "\xff");
  EXPECT_EQ(agent_request(folder_, "STATE").error(), "missing_agent_token");
}

TEST(AgentEndpoint, SocketOrPortOfTheEndpointFile) {
  // The slash and the filler together make exactly `kMaxSocketPath` bytes, the longest path
  // accepted; the case with one more "s" is refused.
  const std::string longest = "/" + std::string(kMaxSocketPath - 1, 's');
  // An address that starts with a slash is a socket path and may contain spaces; otherwise it has
  // to be a port, so relative paths fail. The explicit length 13 keeps the zero byte inside the
  // string, where a plain literal would end at it.
  const std::vector<std::pair<std::string, std::optional<AgentAddress>>> cases = {
      {"/run/user/1000/agent.sock\t7420", AgentAddress("/run/user/1000/agent.sock")},
      {"/tmp/a b/agent.sock", AgentAddress("/tmp/a b/agent.sock")},
      {longest + "\t7420", AgentAddress(longest)},
      {longest + "s\t7420", std::nullopt},
      {std::string("/tmp/a\0b\t7420", 13), std::nullopt},
      {"/", AgentAddress("/")},
      {"agent.sock\t7420", std::nullopt},
      {"./agent.sock", std::nullopt},
      {"52611\t7420", AgentAddress(std::uint16_t{52611})},
      {"+52611", AgentAddress(std::uint16_t{52611})},
      {"\t/tmp/agent.sock", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, address] : cases) EXPECT_EQ(parse_agent_endpoint(text), address) << text;
}

TEST_F(AgentClientTest, NothingListening) {
  std::uint16_t port;
  {
    // The peer lives only inside this block. Its port number is kept, and nothing of this test
    // listens there afterwards.
    ScriptedPeer closed({agent("x\n")});
    port = closed.port();
  }
  // Binding creates the socket file, and closing the descriptor does not remove it. This leaves a
  // path that exists but refuses connections.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte less than the array is copied, so the zero from the initialisation still ends the
  // path.
  socket().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  // A closed port; a socket file whose agent is gone; no socket file.
  for (const std::string& where : {std::to_string(port), socket(), (folder_ / "missing.sock").string()}) {
    announce(where);
    EXPECT_EQ(agent_request(folder_, "STATE").error(), "agent_unavailable") << where;
  }
}

// An agent of an earlier version that still runs listens on a loopback port; the host still reaches it.
TEST_F(AgentClientTest, AnEarlierAgentOnItsLoopbackPort) {
  // The address is a bare port number, so the request goes over TCP, with the same proof and
  // request line as on a socket.
  std::string request;
  ScriptedPeer peer({agent("readonly_verified\n", &request)});
  announce(std::to_string(peer.port()));
  EXPECT_EQ(agent_request(folder_, "STATE").value(), "readonly_verified");
  EXPECT_EQ(request, kToken + "\tSTATE");
}

// A listener whose backlog is full holds the connect no longer than its limit.
TEST_F(AgentClientTest, AFullBacklogEndsTheConnectAtItsLimit) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Even a backlog of 0 lets some connections queue, so the loop below fills the queue until one
  // is refused.
  ASSERT_EQ(::listen(listener, 0), 0);
  // Connections that nobody accepts, until the backlog refuses more.
  std::vector<int> waiting;
  while (waiting.size() < 64) {
    // Non-blocking, so that a full queue makes this connect fail at once; a blocking one would
    // hang the test here.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      break;
    }
    waiting.push_back(fd);
  }
  // If all 64 connections had been taken, the queue would not be full and the request below would
  // not test the limit.
  ASSERT_LT(waiting.size(), 64u);
  announce(socket());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(agent_request(folder_, "STATE", {.connect = 300ms}).error(), "agent_unavailable");
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the client waited for its limit and did not fail at once for
  // another reason.
  EXPECT_GE(took, 300ms);
  // Without the bound the connection would wait for ever.
  EXPECT_LT(took, 300ms + 20s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  for (int fd : waiting) ::close(fd);
  ::close(listener);
}

TEST_F(AgentClientTest, SendsTheRequestLineAfterTheProof) {
  std::string request;
  // The carriage return before the newline must not show up in the answer.
  ScriptedPeer peer({agent("login_required\r\n", &request)}, socket());
  announce(socket());
  EXPECT_EQ(agent_request(folder_, "STATE").value(), "login_required");
  EXPECT_EQ(request, kToken + "\tSTATE");
  // The password contains a tab, which is also the field separator. Encoding it keeps the line at
  // its four parts: token, command, mode and the two encoded fields after them.
  const std::string login = "LOGIN\tpaper\t" + base64("alice") + "\t" + base64("p\xc3\xa4ss\tword");
  EXPECT_EQ(agent_request(folder_, login).value(), "login_required");
  EXPECT_EQ(request, kToken + "\t" + login);
}

TEST(AgentBase64, StandardAlphabetWithPadding) {
  // The inputs cover two, one and no padding characters. The bytes fb ff split into the values 62,
  // 63 and 60, which gives "+/8=" and so reaches the two symbols where the URL alphabet differs.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}, {"p\xc3\xa4ss", "cMOkc3M="}};
  for (const auto& [text, encoded] : cases) EXPECT_EQ(base64(text), encoded);
}

TEST_F(AgentClientTest, AnswerLines) {
  // The limit is 2048 bytes with the newline: 2047 letters pass and 2048 do not. A line without
  // its newline is incomplete even if its word is known, bytes that are not UTF-8 make the agent
  // unavailable, and text after the first newline is ignored.
  const std::vector<std::pair<std::string, std::expected<std::string, std::string>>> cases = {
      {"  readonly_verified \t\n", "readonly_verified"},
      {std::string(2047, 'w') + "\n", std::string(2047, 'w')},
      {std::string(2048, 'w') + "\n", std::unexpected("incomplete_agent_response")},
      {"login_required", std::unexpected("incomplete_agent_response")},
      {"", std::unexpected("incomplete_agent_response")},
      {"\xff\xfe\n", std::unexpected("agent_unavailable")},
      {"busy\nextra after the line\n", "busy"},
  };
  for (const auto& [answer, expected] : cases) {
    ScriptedPeer peer({agent(answer)}, socket());
    announce(socket());
    EXPECT_EQ(agent_request(folder_, "STATE"), expected) << answer.substr(0, 40);
  }
}

TEST_F(AgentClientTest, SilentAgentTimesOut) {
  ScriptedPeer peer({[](int fd) {
    const std::string nonce = ScriptedPeer::read_line(fd);
    ScriptedPeer::write(fd, agent_proof(kToken, nonce) + "\n");
    // Keeps the connection open without answering. If the peer closed it, the client would see an
    // incomplete answer and not reach its read limit.
    ScriptedPeer::wait_closed(fd);
  }}, socket());
  announce(socket());
  EXPECT_EQ(agent_request(folder_, "STATE", {.connect = 2000ms, .write = 2000ms, .read = 200ms}).error(),
            "agent_unavailable");
}

// A listener that drips its bytes, one every 100 ms, never holds a request beyond the deadline of the
// step it stalls: each step is bounded as a whole, not per read.
TEST_F(AgentClientTest, ATricklingListenerIsBoundedAsAWhole) {
  using Answer = std::expected<std::string, std::string>;
  struct Case {
    std::string name;
    ScriptedPeer::Handler handler;
    std::chrono::milliseconds bound;
  };
  const AgentRequestLimits limits{.connect = 2000ms, .proof = 300ms, .write = 2000ms, .read = 500ms};
  const std::vector<Case> cases = {
      {"its proof",
       [](int fd) {
         const std::string nonce = ScriptedPeer::read_line(fd);
         // A byte arrives every 200 ms, sooner than the 300 ms limit. A timeout that started again
         // with each read would therefore not expire before the whole proof had come through.
         ScriptedPeer::trickle(fd, agent_proof(kToken, nonce) + "\n", kDrip);
       },
       limits.proof},
      {"its answer",
       [](int fd) {
         const std::string nonce = ScriptedPeer::read_line(fd);
         ScriptedPeer::write(fd, agent_proof(kToken, nonce) + "\n");
         // The request is read first, so the proof and write steps are done and only the answer
         // can stall.
         ScriptedPeer::read_line(fd);
         // At 200 ms a byte, 2048 bytes would need almost seven minutes, while the step may take
         // 500 ms.
         ScriptedPeer::trickle(fd, std::string(2047, 'w') + "\n", kDrip);
       },
       limits.read},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({c.handler}, socket());
    announce(socket());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(agent_request(folder_, "STATE", limits), Answer(std::unexpected("agent_unavailable"))) << c.name;
    const auto took = std::chrono::steady_clock::now() - started;
    // The step's deadline plus a margin for a busy machine; the proof alone drips for 13 s, and the peer
    // gives up at 15 s.
    EXPECT_LT(took, c.bound + 6s) << c.name << ": "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

// A process that took over the agent's port never receives the token or a command.
TEST_F(AgentClientTest, ForeignListenerGetsOnlyTheNonce) {
  struct Case {
    std::string name;
    std::function<void(int)> reply;
    std::string expected;
  };
  std::mutex lock;
  std::string received;
  // Plays a listener that does not know the token. It reads the nonce, replies, then collects
  // everything up to the close, so whatever the client sent after the nonce would be recorded too.
  const auto foreign = [&](std::function<void(int)> reply) {
    return [&, reply](int fd) {
      std::string line = ScriptedPeer::read_line(fd);
      reply(fd);
      std::string rest = ScriptedPeer::read_all(fd);
      std::lock_guard guard(lock);
      // Written once, after the connection has ended, so a non-empty string also tells the waiting
      // test that the record is complete.
      received = line + "\n" + rest;
    };
  };
  // The replies are a well-formed but wrong proof, a proof made with another token and nonce, a
  // short word, and no reply at all. Only the last has a different error, because no line arrives.
  const std::vector<Case> cases = {
      {"wrong proof", [](int fd) { ScriptedPeer::write(fd, std::string(64, '0') + "\n"); }, "agent_unverified"},
      {"proof of another token",
       [](int fd) { ScriptedPeer::write(fd, agent_proof(std::string(64, 'b'), "x") + "\n"); }, "agent_unverified"},
      {"echo", [](int fd) { ScriptedPeer::write(fd, "ok\n"); }, "agent_unverified"},
      {"closes", [](int fd) { ::shutdown(fd, SHUT_WR); }, "incomplete_agent_response"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({foreign(c.reply)}, socket());
    announce(socket());
    const std::string login = "LOGIN\tpaper\t" + base64("alice") + "\t" + base64("secret");
    EXPECT_EQ(agent_request(folder_, login).error(), c.expected) << c.name;
    // The peer records what it read once the client has closed; a busy machine may take a while.
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard guard(lock);
        if (!received.empty()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard guard(lock);
    // The 64 digits of the nonce and the newline added by the handler; one more byte would mean
    // that the client had sent something else.
    ASSERT_EQ(received.size(), 65u) << c.name;
    EXPECT_EQ(received.find(kToken), std::string::npos) << c.name;
    EXPECT_EQ(received.find("secret"), std::string::npos) << c.name;
    // The first character outside the hexadecimal digits is that newline at index 64.
    EXPECT_EQ(received.find_first_not_of("0123456789abcdef"), 64u) << c.name;
    received.clear();
  }
}

TEST_F(AgentClientTest, EveryRequestCarriesAFreshNonce) {
  std::vector<std::string> nonces;
  ScriptedPeer peer({[&](int fd) {
    // Stored before the proof and the answer are written, so all three nonces are in the vector
    // when the third request returns.
    nonces.push_back(ScriptedPeer::read_line(fd));
    ScriptedPeer::write(fd, agent_proof(kToken, nonces.back()) + "\n");
    ScriptedPeer::read_line(fd);
    ScriptedPeer::write(fd, "ok\n");
  }}, socket());
  announce(socket());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(agent_request(folder_, "STATE").value(), "ok");
  ASSERT_EQ(nonces.size(), 3u);
  // A repeated nonce would let a recorded proof be used again.
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_NE(nonces[1], nonces[2]);
}

#if defined(KESTROVA_JAVA) && defined(KESTROVA_AGENT_TEST_CLASSES)
// The host's end against the real agent in a Java runtime: in a runtime folder whose socket path
// fits a socket address, the socket lies beside the endpoint file; under a deeper folder (a long
// XDG_DATA_HOME) the agent makes a private folder of its own for it and removes it when it ends.
TEST_F(AgentClientTest, TalksToTheRealAgent) {
  // The two names alone add more than 120 characters, beyond the 108 bytes that a Linux socket
  // address has for its path.
  const fs::path deep = folder_ / std::string(60, 'd') / std::string(60, 'e');
  for (const fs::path& runtime : {folder_, deep}) {
    SCOPED_TRACE(runtime.string());
    fs::create_directories(runtime / "paper" / "settings");
    const std::string token = *random_hex_32();
    write_text(runtime / "control-token", token);
    platform::SpawnRequest request{KESTROVA_JAVA,
                                   {"-Djava.awt.headless=true", "-javaagent:" KESTROVA_AGENT_JAR, "-cp",
                                    KESTROVA_AGENT_TEST_CLASSES, "com.kestrova.gateway.PremainHost",
                                    (runtime / "report").string()},
                                   {"ZRK_GATEWAY_TOKEN=" + token,
                                    "ZRK_GATEWAY_ENDPOINT=" + (runtime / "agent.endpoint").string(),
                                    "ZRK_GATEWAY_SETTINGS=" + (runtime / "paper" / "settings").string(),
                                    "PATH=/usr/bin:/bin"}};
    const auto pid = platform::spawn_process(request);
    ASSERT_TRUE(pid.has_value()) << pid.error();
    std::expected<std::string, std::string> state = std::unexpected("not asked");
    // Waits up to about 15 s for the Java runtime to start. Only "agent_starting" is asked again;
    // an answer or another error ends the wait and is judged below.
    for (int i = 0; i < 300; ++i) {
      state = agent_request(runtime, "STATE");
      if (state || state.error() != "agent_starting") break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(state.value_or(state.error()), "configuration_required");
    std::ifstream endpoint_file(runtime / "agent.endpoint");
    const std::string endpoint((std::istreambuf_iterator<char>(endpoint_file)), {});
    // The part before the tab is the socket path, and the part after it must be the id of the
    // spawned process.
    const fs::path socket_path = endpoint.substr(0, endpoint.find('\t'));
    EXPECT_EQ(endpoint.substr(endpoint.find('\t') + 1), std::to_string(*pid));
    if (runtime == folder_) {
      EXPECT_EQ(socket_path, runtime / "agent.sock");
    } else {
      EXPECT_FALSE(fs::exists(runtime / "agent.sock"));
      // The folder made for the socket must be open to its owner alone.
      EXPECT_EQ(fs::status(socket_path.parent_path()).permissions(), fs::perms::owner_all);
    }
    // A login sent before the configuration is done is answered with the current state.
    EXPECT_EQ(agent_request(runtime, "LOGIN\tpaper\t" + base64("u") + "\t" + base64("p")).value(),
              "configuration_required");

    // A token the agent was not given: its proof does not match, and nothing is sent.
    write_text(runtime / "control-token", std::string(64, 'f'));
    EXPECT_EQ(agent_request(runtime, "STATE").error(), "agent_unverified");
    // The right token has to be back before STOP, which would otherwise fail at the proof and
    // leave the process running.
    write_text(runtime / "control-token", token);

    EXPECT_EQ(agent_request(runtime, "STOP").value(), "stopping");
    EXPECT_EQ(platform::wait_for_exit(*pid, 20s), std::optional<int>(0));
    std::ifstream exit_file(runtime / "agent.endpoint.exit");
    std::string word((std::istreambuf_iterator<char>(exit_file)), {});
    // The same word that `silent_agent` looks for to tell a wanted end from a crash.
    EXPECT_EQ(word, "user_quit");
    // The error is not "agent_starting", so the endpoint file is still there after the agent has
    // gone, and only the connection fails.
    EXPECT_EQ(agent_request(runtime, "STATE").error(), "agent_unavailable");
    if (runtime != folder_) {
      EXPECT_FALSE(fs::exists(socket_path.parent_path()));
    }
  }
}
#endif

}  // namespace
}  // namespace kestrova::managed_gateway
