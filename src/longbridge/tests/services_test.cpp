// The process's integration as the page's Longbridge commands reach it: the commands' own table over
// longbridge_services(), with the scripted HTTPS client installed and a browser played by the test.
#include "longbridge/services.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/command_args.h"
#include "longbridge/commands.h"
#include "longbridge/session.h"
#include "longbridge/test_hooks.h"
#include "longbridge/tests/fake_http.h"
#include "longbridge/tests/loopback_browser.h"

namespace kestrova::longbridge {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::FakeHttp;
using testing::get;
using testing::query_of;
using testing::talk;

constexpr const char* kTokens =
    R"({"access_token":"A","refresh_token":"R","token_type":"Bearer","expires_in":3600,"scope":"6 10 11"})";

// The access token the slot holds, "<none>" or "<unavailable>".
std::string held_token() {
  auto held = read_longbridge_session();
  if (!held) return "<unavailable>";
  return *held ? (*held)->accessToken : "<none>";
}

// One command's answer, and what the slot and the callback port looked like when it came.
class Answer : public platform::Responder {
 public:
  explicit Answer(std::uint16_t callback_port) : callback_port_(callback_port) {}
  void resolve_json(std::string text) override { finish("ok " + text); }
  void reject(std::string error) override { finish("error: " + error); }
  std::shared_ptr<platform::ChannelSender> channel(std::uint64_t) override { return nullptr; }

  bool answered() {
    std::lock_guard lock(mutex_);
    return !text_.empty();
  }
  std::string wait() {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, 60s, [&] { return !text_.empty(); });
    return text_.empty() ? "no answer" : text_;
  }
  std::string token_at_answer;
  std::string callback_at_answer;

 private:
  void finish(std::string text) {
    const std::string token = held_token();
    const std::string callback = callback_port_ ? talk(callback_port_, get("/favicon.ico")) : "";
    std::lock_guard lock(mutex_);
    token_at_answer = token;
    callback_at_answer = callback;
    text_ = std::move(text);
    done_.notify_all();
  }
  std::uint16_t callback_port_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::string text_;
};

class LongbridgeIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(clear_longbridge_session());
    test_hooks::set_build_settings(LongbridgeBuildSettings{"0b1c2d3e-0000-4000-8000-000000000001", "6 10 11", "cn",
                                                           "https://api.test", "https://api.test", ""});
    install_longbridge_http_client(http_.access().new_client);
  }
  void TearDown() override {
    for (auto& thread : threads_) thread.join();
    test_hooks::restore_sign_in();
    test_hooks::restore_build_settings();
    install_longbridge_http_client(verified_https_clients());
    (void)clear_longbridge_session();
  }

  // The sign-in's browser: it only notes the callback port and the state of the URL it was given.
  struct Opened {
    std::uint16_t port = 0;
    std::string state;
  };
  std::future<Opened> sign_in_browser(std::chrono::seconds wait) {
    auto opened = std::make_shared<std::promise<Opened>>();
    test_hooks::SignInOverrides overrides;
    overrides.callback_port = 0;
    overrides.wait = wait;
    overrides.open_url = [opened](const std::string& url) -> std::expected<void, std::string> {
      auto query = query_of(url);
      const std::string redirect = query["redirect_uri"];
      opened->set_value(
          Opened{static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1))), query["state"]});
      return {};
    };
    test_hooks::set_sign_in_overrides(overrides);
    return opened->get_future();
  }

  std::shared_ptr<Answer> start(std::string_view command, Json args, std::uint16_t callback_port = 0) {
    auto answer = std::make_shared<Answer>(callback_port);
    const platform::Invocation invocation{std::string(command), std::move(args), false, answer};
    for (const auto& entry : table_) {
      if (entry.name != command) continue;
      auto immediate = entry.run(context_, app::CommandArgs(invocation), answer);
      EXPECT_FALSE(immediate.has_value()) << command << " answered on the calling thread";
    }
    return answer;
  }

  FakeHttp http_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
  app::BlockingRunner run_blocking_ = [this](std::function<void()> work) {
    std::lock_guard lock(threads_mutex_);
    threads_.emplace_back(std::move(work));
  };
  CommandContext context_{longbridge_services(), run_blocking_};
  app::CommandTable<CommandContext> table_ = commands();
};

TEST_F(LongbridgeIntegration, DisconnectDuringTheBrowserWaitAnswersOnlyOnceTheSignInEnded) {
  struct Case {
    const char* name;
    bool browser_calls_back;
    std::chrono::seconds wait;
    std::string token_after;  // in the slot once the disconnect answered
  };
  const Case cases[] = {
      {"signed in", true, 60s, "A"},
      {"timed out", false, 2s, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(clear_longbridge_session());  // with a session held, connect would refresh it instead
    if (c.browser_calls_back) http_.answer(200, kTokens);
    auto opened = sign_in_browser(c.wait);
    auto connect = start("longbridge_connect", {{"quoteSymbols", {"AAPL"}}});
    ASSERT_EQ(opened.wait_for(60s), std::future_status::ready);
    const Opened browser = opened.get();

    // The connect holds the operation lock while it waits for the browser.
    auto disconnect = start("longbridge_disconnect", Json::object(), browser.port);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(disconnect->answered());
    EXPECT_FALSE(connect->answered());

    if (c.browser_calls_back) {
      EXPECT_TRUE(talk(browser.port, get("/callback?code=c&state=" + browser.state)).starts_with("HTTP/1.1 200 OK"));
    }
    EXPECT_EQ(disconnect->wait(), "ok null");
    // By then the sign-in had ended: its listener was gone and its session, if any, was stored.
    EXPECT_EQ(disconnect->callback_at_answer, "<refused>");
    EXPECT_EQ(disconnect->token_at_answer, c.token_after);
    const std::string connected = connect->wait();
    if (c.browser_calls_back) {
      // The session is stored; the account snapshot then reads the balances, which this script refuses.
      EXPECT_EQ(connected, "error: Longbridge account request returned HTTP 500");
    } else {
      EXPECT_EQ(connected, "error: Longbridge OAuth authorization timed out");
    }
    // Disconnect keeps the session.
    EXPECT_EQ(held_token(), c.token_after);
  }
  EXPECT_EQ(http_.requests().size(), 2u);  // the token exchange and the balances
}

}  // namespace
}  // namespace kestrova::longbridge
