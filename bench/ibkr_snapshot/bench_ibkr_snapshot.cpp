// Prints the time of `ibkr_read_snapshot` through the host's command dispatcher against the fake TWS
// server on loopback, for accounts of 1, 30 and 300 positions (each with its portfolio value and a
// quote of 5 symbols): the whole command, which includes the operation lock's 1 s release pause,
// and one snapshot attempt without it (median and max of the runs). The fake is Python, so its own
// time is part of the figures.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/commands.h"
#include "app/host.h"
#include "app/tray.h"
#include "ibkr/account_snapshot.h"
#include "platform/autostart.h"
#include "tws/connection/tests/fake_tws_server.h"

namespace {

using namespace kestrova;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Odd, so that the median is a real middle sample: index 3 of the 7 sorted ones.
constexpr int kRuns = 7;
// These must stay the same names as the quote symbols requested in main, or the fake has no
// contract and quote scripted for a requested symbol.
const char* kSymbols[] = {"S0", "S1", "S2", "S3", "S4"};

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Builds the fake's whole script for one account size. Only the positions and portfolio lists grow
// with the argument; contracts and quotes stay at five, so a difference between sizes comes from
// the positions.
json script(int positions) {
  json broker = {{"accounts", {"DU1234567"}},
                 {"server_time", 1773154800},  // a regular session, so quotes are read
                 {"account_updates_multi",
                  {{{"account", "DU1234567"}, {"key", "NetLiquidationByCurrency"}, {"value", "1000000"}, {"currency", "BASE"}},
                   {{"account", "DU1234567"}, {"key", "TotalCashBalance"}, {"value", "5000"}, {"currency", "BASE"}}}},
                 {"positions", json::array()},
                 {"portfolio", json::array()},
                 {"contracts", json::array()},
                 {"quotes", json::object()}};
  // Each position appears in both lists under the same contract. The amounts agree with each
  // other: 10 shares at 11.5 are worth 115, which is 15 above their cost of 100.
  for (int i = 0; i < positions; ++i) {
    const std::string symbol = std::string("S").append(std::to_string(i));
    const json contract = {{"symbol", symbol}, {"con_id", 1000 + i}, {"sec_type", "STK"}, {"exchange", "SMART"},
                           {"primary_exch", "NYSE"}, {"currency", "USD"}};
    broker["positions"].push_back({{"account", "DU1234567"}, {"contract", contract}, {"position", "10"}, {"avg_cost", 10}});
    broker["portfolio"].push_back({{"account", "DU1234567"}, {"contract", contract}, {"position", "10"},
                                   {"market_price", 11.5}, {"market_value", 115}, {"average_cost", 10},
                                   {"unrealized_pnl", 15}, {"realized_pnl", 0}});
  }
  for (const char* symbol : kSymbols) {
    // The second character's code makes the id, so S0 gets 5048. This keeps clear of the position
    // ids, which run from 1000 to 1299 at the largest size.
    const json contract = {{"symbol", symbol}, {"con_id", 5000 + symbol[1]}, {"sec_type", "STK"}, {"exchange", "SMART"},
                           {"primary_exch", "NYSE"}, {"currency", "USD"}};
    broker["contracts"].push_back(contract);
    broker["quotes"][symbol] = {{"realtime", {{{"price", 1}, {"value", 11.4}}, {{"price", 2}, {"value", 11.6}}}}};
  }
  return {{"broker", broker},
          {"connections", {{{"handshake", {{"server_version", 222}, {"connection_time", "20260310 11:00:00 US/Eastern"}}}}}}};
}

// The least host the dispatcher can be given: window calls do nothing, and events and exit
// requests are reported as accepted.
class Host : public app::HostApp {
 public:
  bool emit(std::string_view, const json&) override { return true; }
  void show_main_window() override {}
  void hide_main_window() override {}
  bool request_exit(int) override { return true; }
  app::TrayHost* tray() override { return nullptr; }
};

// Turns the command's callback answer into a blocking call. The handler's side stores the answer
// under the mutex and wakes the thread in wait, so the answer may come from another thread.
class Waiter : public platform::Responder {
 public:
  void resolve_json(std::string text) override { done(std::move(text), true); }
  void reject(std::string error) override { done(std::move(error), false); }
  std::shared_ptr<platform::ChannelSender> channel(std::uint64_t) override { return nullptr; }
  // Blocks without a timeout until an answer arrives. The predicate covers an answer given before
  // the wait began as well as spurious wakeups. Returns true with the JSON text, or false with the
  // error in the same argument.
  bool wait(std::string& text) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return answered_; });
    text = text_;
    return ok_;
  }

 private:
  void done(std::string text, bool ok) {
    std::lock_guard lock(mutex_);
    // The first answer wins; a later one must not change text that wait may already have returned.
    if (answered_) return;
    text_ = std::move(text);
    ok_ = ok;
    answered_ = true;
    cv_.notify_all();
  }
  // Guards the three answer fields below.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool answered_ = false;
  bool ok_ = false;
  std::string text_;
};

struct Figures {
  double median = 0;
  double max = 0;
};

// Takes a copy, so sorting leaves the caller's order alone. The samples must not be empty; an even
// number would give the upper of the two middle values.
Figures summary(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples.back()};
}

}  // namespace

// Runs the command and then a direct snapshot read in each round, so both figures for a size are
// gathered against the same fake under like conditions. A failure ends the program with status 1
// before that size's line is printed.
int main() {
  spdlog::set_level(spdlog::level::warn);
  // Declared first because the tray and the context refer to it and it must outlive them.
  Host host;
  // A path in the temporary folder keeps the benchmark away from the user's own autostart entry.
  platform::Autostart autostart(std::filesystem::temp_directory_path() / "kestrova-bench-autostart.desktop");
  app::BackgroundTray tray(host, autostart, [] { return std::filesystem::path("/usr/bin/true"); });
  app::CommandContext context{host, tray, {}, nullptr};
  for (int positions : {1, 30, 300}) {
    tws::testing::FakeTwsServer fake(script(positions));
    const json args = {{"host", "127.0.0.1"}, {"port", fake.port()}, {"clientId", 7}, {"account", nullptr},
                       {"quoteSymbols", {"S0", "S1", "S2", "S3", "S4"}}};
    std::vector<double> command;
    std::vector<double> attempt;
    std::size_t answer_bytes = 0;
    for (int run = 0; run < kRuns; ++run) {
      // A new waiter for every run, since one that has been answered stays answered and would
      // return the old text at once.
      auto waiter = std::make_shared<Waiter>();
      const auto started = Clock::now();
      app::invoke_handler(context, platform::Invocation{"ibkr_read_snapshot", args, false, waiter});
      std::string text;
      if (!waiter->wait(text)) {
        std::printf("ibkr_read_snapshot failed: %s\n", text.c_str());
        return 1;
      }
      // Taken once wait returns, so it includes handing the answer back to this thread.
      command.push_back(millis(Clock::now() - started));
      // Overwritten each run; the printed size is that of the last answer.
      answer_bytes = text.size();

      const auto one = Clock::now();
      // Calls the reader directly, past the dispatcher, with the same five symbols but client id 8
      // where the command used 7.
      auto snapshot = ibkr::read_ibkr_snapshot({"127.0.0.1", static_cast<std::uint16_t>(fake.port()), 8, std::nullopt,
                                                {"S0", "S1", "S2", "S3", "S4"}, {}});
      attempt.push_back(millis(Clock::now() - one));
      // A short read would give a flattering time, so the position count must match before the run
      // counts.
      if (!snapshot || snapshot->positions.size() != static_cast<std::size_t>(positions)) {
        std::printf("snapshot attempt failed: %s\n", snapshot ? "wrong positions" : snapshot.error().c_str());
        return 1;
      }
      // Outside both timed spans, so it lengthens the program but not the figures.
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the gateway's pacing between operations
    }
    const Figures whole = summary(command);
    const Figures read = summary(attempt);
    std::printf("ibkr_read_snapshot, %3d positions, 5 quotes (%zu bytes): command %.0f ms median, %.0f ms max "
                "(incl. the 1 s release pause); one attempt %.0f ms median, %.0f ms max\n",
                positions, answer_bytes, whole.median, whole.max, read.median, read.max);
  }
  return 0;
}
