// Desktop notifications against the stand-in notification server on a private session bus (the test
// runs under dbus-run-session): what the server receives, and a quiet false without a server.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/desktop_notifier.h"

namespace kestrova::platform {
namespace {

const std::filesystem::path kServer = std::filesystem::path(KESTROVA_SOURCE_DIR) / "testing/e2e/notification_server.py";

std::string system_python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// The server as a child process whose standard output the test reads line by line.
class FakeServer {
 public:
  explicit FakeServer(bool body_markup = false) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      const std::string python = system_python();
      execlp(python.c_str(), python.c_str(), kServer.c_str(),
             body_markup ? "--body-markup" : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    stream_ = fdopen(out[0], "r");
  }
  ~FakeServer() { stop(); }

  std::string line() {
    char buffer[65536];
    if (stream_ == nullptr || std::fgets(buffer, sizeof buffer, stream_) == nullptr) return {};
    return buffer;
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (stream_ != nullptr) {
      std::fclose(stream_);
      stream_ = nullptr;
    }
  }

 private:
  pid_t pid_ = -1;
  FILE* stream_ = nullptr;
};

// The program runs GTK's loop, which tells the library's bus proxy that a server came or went; a test
// has to turn that loop itself.
void deliver_bus_signals() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10'000);
  }
}

std::vector<unsigned char> icon_png() {
  std::ifstream file(std::filesystem::path(KESTROVA_SOURCE_DIR) / "src/app/icons/32x32.png", std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

TEST(DesktopNotifier, WithoutANotificationServerNothingIsShownAndNothingWaits) {
  DesktopNotifier notifier({.app_name = "Kestrova Desktop", .icon_png = {}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(notifier.show("Kestrova · Execution completed", "ABC · done"));
  // Fails at once rather than after the bus's 25 s call time-out; the bound leaves room for a
  // loaded machine running a sanitizer build.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST(DesktopNotifier, TheServerReceivesTitleBodyNameAndIcon) {
  FakeServer server;
  ASSERT_EQ(nlohmann::json::parse(server.line()), nlohmann::json({{"ready", true}}));
  DesktopNotifier notifier({.app_name = "Kestrova Desktop", .icon_png = icon_png()});
  ASSERT_TRUE(notifier.show("Kestrova · 执行完成", "ABC · SPY · BUY · 1,200 <b>&"));
  const auto received = nlohmann::json::parse(server.line());
  EXPECT_EQ(received["app_name"], "Kestrova Desktop");
  EXPECT_EQ(received["summary"], "Kestrova · 执行完成");
  // This server reads no markup, so the body arrives as written.
  EXPECT_EQ(received["body"], "ABC · SPY · BUY · 1,200 <b>&");
  EXPECT_TRUE(received["hints"].contains("image-data"));

  ASSERT_TRUE(notifier.show("Kestrova · Order submitted", "ABC"));
  EXPECT_EQ(nlohmann::json::parse(server.line())["summary"], "Kestrova · Order submitted");
  server.stop();
  EXPECT_FALSE(notifier.show("Kestrova · Order submitted", "after the server left"));
}

TEST(DesktopNotifier, AServerThatReadsMarkupGetsTheBodyEscaped) {
  FakeServer server(/*body_markup=*/true);
  ASSERT_EQ(nlohmann::json::parse(server.line()), nlohmann::json({{"ready", true}}));
  deliver_bus_signals();
  DesktopNotifier notifier({.app_name = "Kestrova Desktop", .icon_png = {}});
  ASSERT_TRUE(notifier.show("Kestrova · Execution failed", "ABC · price < limit & <b>bold</b>"));
  EXPECT_EQ(nlohmann::json::parse(server.line())["body"], "ABC · price &lt; limit &amp; &lt;b&gt;bold&lt;/b&gt;");
}

}  // namespace
}  // namespace kestrova::platform
