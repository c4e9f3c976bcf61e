#include "managed_gateway/agent_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "managed_gateway/tests/scripted_peer.h"
#include "platform/process.h"

namespace kestrova::managed_gateway {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedPeer;
using namespace std::chrono_literals;

const std::string kToken(64, 'a');
constexpr std::chrono::milliseconds kDrip{100};  // between two bytes of a trickling peer

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class AgentClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("agent-client-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  void announce(std::uint16_t port, std::string_view token = kToken) {
    write_text(folder_ / "agent.endpoint", std::to_string(port) + "\t4242");
    write_text(folder_ / "control-token", token);
  }

  fs::path folder_;
};

// An agent that proves the token, records the request line and answers the given bytes.
ScriptedPeer::Handler agent(std::string answer, std::string* request = nullptr, std::string token = kToken) {
  return [answer = std::move(answer), request, token](int fd) {
    const std::string nonce = ScriptedPeer::read_line(fd);
    ScriptedPeer::write(fd, agent_proof(token, nonce) + "\n");
    const std::string line = ScriptedPeer::read_line(fd);
    if (request) *request = line;
    ScriptedPeer::write(fd, answer);
  };
}

TEST(AgentEndpoint, PortPartOfTheEndpointFile) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"52611\t7420", 52611}, {"+52611", 52611}, {"52611", 52611}, {"0", 0}, {"65535", 65535},
      {"52611\t", 52611},     {"52611 ", {}},     {"52611 7420", {}}, {"65536", {}}, {"", {}},
      {"\t7420", {}},         {"+", {}},          {"-1", {}},         {" 52611", {}}, {"++1", {}},
      {"5261a", {}},          {"99999999999999999999", {}},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_endpoint_port(text), port) << text;
}

TEST_F(AgentClientTest, FilesDecideBeforeAnyConnection) {
  EXPECT_EQ(agent_request(folder_, "STATE").error(), "agent_starting");
  write_text(folder_ / "agent.endpoint", "\xff\xfe");
  EXPECT_EQ(agent_request(folder_, "STATE").error(), "agent_starting");
  write_text(folder_ / "agent.endpoint", "52611 7420");
  EXPECT_EQ(agent_request(folder_, "STATE").error(), "invalid_agent_endpoint");
  write_text(folder_ / "agent.endpoint", "52611\t7420");
  EXPECT_EQ(agent_request(folder_, "STATE").error(), "missing_agent_token");
  for (const std::string& token : {kToken + "\n", kToken.substr(1), std::string()}) {
    write_text(folder_ / "control-token", token);
    EXPECT_EQ(agent_request(folder_, "STATE").error(), "invalid_agent_token") << token.size();
  }
  write_text(folder_ / "control-token", std::string(63, 'a') + "\xff");
  EXPECT_EQ(agent_request(folder_, "STATE").error(), "missing_agent_token");
}

TEST_F(AgentClientTest, NothingListening) {
  std::uint16_t port;
  { ScriptedPeer closed({agent("x\n")}); port = closed.port(); }
  announce(port);
  EXPECT_EQ(agent_request(folder_, "STATE").error(), "agent_unavailable");
}

TEST_F(AgentClientTest, SendsTheRequestLineAfterTheProof) {
  std::string request;
  ScriptedPeer peer({agent("login_required\r\n", &request)});
  announce(peer.port());
  EXPECT_EQ(agent_request(folder_, "STATE").value(), "login_required");
  EXPECT_EQ(request, kToken + "\tSTATE");
  const std::string login = "LOGIN\tpaper\t" + base64("alice") + "\t" + base64("p\xc3\xa4ss\tword");
  EXPECT_EQ(agent_request(folder_, login).value(), "login_required");
  EXPECT_EQ(request, kToken + "\t" + login);
}

TEST(AgentBase64, StandardAlphabetWithPadding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}, {"p\xc3\xa4ss", "cMOkc3M="}};
  for (const auto& [text, encoded] : cases) EXPECT_EQ(base64(text), encoded);
}

TEST_F(AgentClientTest, AnswerLines) {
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
    ScriptedPeer peer({agent(answer)});
    announce(peer.port());
    EXPECT_EQ(agent_request(folder_, "STATE"), expected) << answer.substr(0, 40);
  }
}

TEST_F(AgentClientTest, SilentAgentTimesOut) {
  ScriptedPeer peer({[](int fd) {
    const std::string nonce = ScriptedPeer::read_line(fd);
    ScriptedPeer::write(fd, agent_proof(kToken, nonce) + "\n");
    ScriptedPeer::wait_closed(fd);
  }});
  announce(peer.port());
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
         ScriptedPeer::trickle(fd, agent_proof(kToken, nonce) + "\n", kDrip);
       },
       limits.proof},
      {"its answer",
       [](int fd) {
         const std::string nonce = ScriptedPeer::read_line(fd);
         ScriptedPeer::write(fd, agent_proof(kToken, nonce) + "\n");
         ScriptedPeer::read_line(fd);
         ScriptedPeer::trickle(fd, std::string(2047, 'w') + "\n", kDrip);
       },
       limits.read},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({c.handler});
    announce(peer.port());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(agent_request(folder_, "STATE", limits), Answer(std::unexpected("agent_unavailable"))) << c.name;
    const auto took = std::chrono::steady_clock::now() - started;
    // The step's deadline plus a generous margin for a loaded machine; the proof alone drips for 6.5 s.
    EXPECT_LT(took, c.bound + 4s) << c.name << ": "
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
  const auto foreign = [&](std::function<void(int)> reply) {
    return [&, reply](int fd) {
      std::string line = ScriptedPeer::read_line(fd);
      reply(fd);
      std::string rest = ScriptedPeer::read_all(fd);
      std::lock_guard guard(lock);
      received = line + "\n" + rest;
    };
  };
  const std::vector<Case> cases = {
      {"wrong proof", [](int fd) { ScriptedPeer::write(fd, std::string(64, '0') + "\n"); }, "agent_unverified"},
      {"proof of another token",
       [](int fd) { ScriptedPeer::write(fd, agent_proof(std::string(64, 'b'), "x") + "\n"); }, "agent_unverified"},
      {"echo", [](int fd) { ScriptedPeer::write(fd, "ok\n"); }, "agent_unverified"},
      {"closes", [](int fd) { ::shutdown(fd, SHUT_WR); }, "incomplete_agent_response"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({foreign(c.reply)});
    announce(peer.port());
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
    ASSERT_EQ(received.size(), 65u) << c.name;
    EXPECT_EQ(received.find(kToken), std::string::npos) << c.name;
    EXPECT_EQ(received.find("secret"), std::string::npos) << c.name;
    EXPECT_EQ(received.find_first_not_of("0123456789abcdef"), 64u) << c.name;
    received.clear();
  }
}

TEST_F(AgentClientTest, EveryRequestCarriesAFreshNonce) {
  std::vector<std::string> nonces;
  ScriptedPeer peer({[&](int fd) {
    nonces.push_back(ScriptedPeer::read_line(fd));
    ScriptedPeer::write(fd, agent_proof(kToken, nonces.back()) + "\n");
    ScriptedPeer::read_line(fd);
    ScriptedPeer::write(fd, "ok\n");
  }});
  announce(peer.port());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(agent_request(folder_, "STATE").value(), "ok");
  ASSERT_EQ(nonces.size(), 3u);
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_NE(nonces[1], nonces[2]);
}

#if defined(KESTROVA_JAVA) && defined(KESTROVA_AGENT_TEST_CLASSES)
// The host's end against the real agent in a Java runtime.
TEST_F(AgentClientTest, TalksToTheRealAgent) {
  const std::string token = *random_hex_32();
  write_text(folder_ / "control-token", token);
  fs::create_directories(folder_ / "paper" / "settings");
  platform::SpawnRequest request{KESTROVA_JAVA,
                                 {"-Djava.awt.headless=true", "-javaagent:" KESTROVA_AGENT_JAR, "-cp",
                                  KESTROVA_AGENT_TEST_CLASSES, "com.kestrova.gateway.PremainHost",
                                  (folder_ / "report").string()},
                                 {"ZRK_GATEWAY_TOKEN=" + token,
                                  "ZRK_GATEWAY_ENDPOINT=" + (folder_ / "agent.endpoint").string(),
                                  "ZRK_GATEWAY_SETTINGS=" + (folder_ / "paper" / "settings").string(),
                                  "PATH=/usr/bin:/bin"}};
  const auto pid = platform::spawn_process(request);
  ASSERT_TRUE(pid.has_value()) << pid.error();
  std::expected<std::string, std::string> state = std::unexpected("not asked");
  for (int i = 0; i < 300; ++i) {
    state = agent_request(folder_, "STATE");
    if (state || state.error() != "agent_starting") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(state.value_or(state.error()), "configuration_required");
  EXPECT_EQ(agent_request(folder_, "LOGIN\tpaper\t" + base64("u") + "\t" + base64("p")).value(),
            "configuration_required");

  // A token the agent was not given: its proof does not match, and nothing is sent.
  write_text(folder_ / "control-token", std::string(64, 'f'));
  EXPECT_EQ(agent_request(folder_, "STATE").error(), "agent_unverified");
  write_text(folder_ / "control-token", token);

  EXPECT_EQ(agent_request(folder_, "STOP").value(), "stopping");
  EXPECT_EQ(platform::wait_for_exit(*pid, 20s), std::optional<int>(0));
  std::ifstream exit_file(folder_ / "agent.endpoint.exit");
  std::string word((std::istreambuf_iterator<char>(exit_file)), {});
  EXPECT_EQ(word, "user_quit");
  EXPECT_EQ(agent_request(folder_, "STATE").error(), "agent_unavailable");
}
#endif

}  // namespace
}  // namespace kestrova::managed_gateway
