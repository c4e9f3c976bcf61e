// Create / request / drop cycles of quote contexts against the fake quote server: after the cycles the
// process holds the same open descriptors and threads as before, and (in the sanitizer build) the leak
// checker finds no memory left behind at exit.
//
// The number of cycles is KESTROVA_QUOTE_LEAK_CYCLES (default 200, enough to turn a leak of one
// descriptor, thread or connection per cycle into an unmistakable difference; set 10000 for the long
// run, a few minutes). Each cycle makes a full connection: TLS, upgrade, Auth, profile,
// one quote request.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "async/race.h"
#include "openapi/quote_context.h"
#include "openapi/tests/async_runner.h"
#include "openapi/tests/fake_quote_server.h"
#include "openapi/tests/fixed_connector.h"

namespace kestrova::openapi {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::FixedConnector;
using testing::AsyncRunner;
using testing::FakeQuoteServer;
using namespace std::chrono_literals;

// What the process holds open, by kind: "socket", "pipe", "anon_inode:[eventpoll]", a file's path.
// A socket's or pipe's inode differs between two connections, so only the kind is compared.
std::multiset<std::string> open_descriptors() {
  std::multiset<std::string> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  const int own = ::dirfd(dir);
  while (auto* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    char target[512];
    auto path = std::string("/proc/self/fd/") + entry->d_name;
    auto n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) continue;  // closed meanwhile
    std::string text(target, static_cast<std::size_t>(n));
    for (const char* kind : {"socket:", "pipe:"}) {
      if (text.starts_with(kind)) text = std::string(kind, std::strlen(kind) - 1);
    }
    out.insert(std::move(text));
  }
  ::closedir(dir);
  return out;
}

std::size_t threads() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (auto* entry = ::readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(dir);
  }
  return n;
}

std::string difference(const std::multiset<std::string>& before, const std::multiset<std::string>& after) {
  std::vector<std::string> gained, lost;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(gained));
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(lost));
  std::string text = "gained:";
  for (const auto& g : gained) text += " " + g;
  text += "; lost:";
  for (const auto& l : lost) text += " " + l;
  return text;
}

std::size_t cycles() {
  if (const char* text = std::getenv("KESTROVA_QUOTE_LEAK_CYCLES")) {
    char* end = nullptr;
    auto n = std::strtoul(text, &end, 10);
    if (end != text && *end == '\0' && n > 0) return n;
  }
  return 200;
}

// One context: create, one quote request, drop; returns once its core has ended (the push channel closed).
bool cycle(AsyncRunner& runner, const std::shared_ptr<QuoteConnector>& connector, std::shared_ptr<QuoteLog> log) {
  QuoteSettings settings;
  settings.enable_print_quote_packages = false;
  QuoteCoreOptions options;
  options.log = std::move(log);
  auto [ctx, pushes] = QuoteContext::try_new(std::move(settings), connector, options);
  auto quotes = runner.run(ctx.quote({"AAPL.US"}));
  if (!quotes || quotes->size() != 1) {
    ADD_FAILURE() << (quotes ? "wrong record count" : quotes.error().text());
    return false;
  }
  { auto gone = std::move(ctx); }
  return runner.run([](async::ChannelReceiver<PushEvent>& rx) -> asio::awaitable<bool> {
    auto v = co_await async::race(rx.async_receive(), async::sleep_for(60s));
    co_return v && !*v;
  }(pushes));
}

// Waits (generously) until `read` gives `target` again; returns the last value read. A dropped
// connection's socket closes on the runtime a moment after its core has ended.
template <class T>
T settle(T (*read)(), const T& target) {
  T now = read();
  for (int k = 0; k < 600 && now != target; ++k) {
    std::this_thread::sleep_for(50ms);
    now = read();
  }
  return now;
}

// The fake has seen every connection end: the process has closed those sockets.
bool all_connections_closed(const FakeQuoteServer& fake) {
  return fake.wait_for([](const std::vector<json>& events) {
    long open = 0;
    for (const auto& e : events) {
      auto kind = e.value("event", "");
      open += kind == "connected" ? 1 : kind == "closed" ? -1 : 0;
    }
    return open == 0;
  });
}

TEST(QuoteContextLeak, CreateRequestDropCyclesLeaveNoDescriptorOrThread) {
  FakeQuoteServer fake(json{{"otps", {"otp-1"}},
                            {"profile", {{"member_id", 1}, {"quote_level", "L1"}, {"rate_limit", json::array()}}},
                            {"quotes", {{"AAPL.US", {{"symbol", "AAPL.US"}, {"last_done", "1.5"}, {"timestamp", 1700000000}}}}}});
  AsyncRunner runner;
  auto connector = std::make_shared<FixedConnector>(fake.url());
  auto log = discarding_quote_log();
  // Warm up: the process-wide runtime, TLS and the resolver start on first use and stay.
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(cycle(runner, connector, log));
  // The runner's own timers: its first timer opens its reactor (an epoll, an eventfd and a timerfd),
  // which a cycle's deadline does only when the core takes a moment to end.
  runner.run(async::sleep_for(1ms));
  ASSERT_TRUE(all_connections_closed(fake));
  auto fds_before = open_descriptors();
  auto threads_before = threads();

  const auto n = cycles();
  for (std::size_t k = 0; k < n; ++k) {
    ASSERT_TRUE(cycle(runner, connector, log)) << "cycle " << k;
  }
  ASSERT_TRUE(all_connections_closed(fake));
  auto fds_after = settle(open_descriptors, fds_before);
  EXPECT_EQ(fds_after, fds_before) << "after " << n << " cycles, " << difference(fds_before, fds_after);
  EXPECT_EQ(settle(threads, threads_before), threads_before) << "after " << n << " cycles";
  std::printf("%zu cycles: %zu descriptors, %zu threads before and after\n", n, fds_before.size(), threads_before);
}

}  // namespace
}  // namespace kestrova::openapi
