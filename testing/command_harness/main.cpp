// command_harness: the host's own command dispatcher without the window, for tests (not installed).
//
//   command_harness [--gateway-runtime DIR]
//       Reads one JSON object per line on standard input, {"command": NAME, "args": {…}}, runs it
//       through the dispatcher with the host's services, and writes JSON lines on standard output in
//       the order the page would receive them: every event {"event": NAME, "payload": …}, every
//       channel message {"channel": ID, "message": …}, then the answer {"command": NAME, "result": …}
//       or {"command": NAME, "error": TEXT}. Commands run one after another; a line with
//       "concurrent": true does not wait for its command's answer before the next line is read (its
//       lines may then interleave with the next command's). A line that is no such object answers
//       {"error": TEXT} and the harness goes on.
//       --gateway-runtime registers DIR as the managed gateway's runtime folder and sets the
//       read-only flag from its configuration, as start-up does.
//       --longbridge-test FILE (test builds only) points the Longbridge path at loopback fakes: a JSON
//       object of the settings that longbridge_settings.h describes (build settings, sign-in, a held
//       session, a standing wall clock, the rebalance's wait divisor, the fake broker's quotes).
//       Test builds only: --trusted-keys FILE trusts the signing keys of FILE (a JSON object of key id
//       to base64 Ed25519 public key) for executions instead of the build's; --wait-divisor N divides
//       the follow-up waits of a child order (fill timeout, cancel, lookups, reconnect pauses) by N.
//
//   command_harness calendar FROM TO
//       Prints the host's market calendar, one line per day from FROM to TO (YYYY-MM-DD): the date
//       and T (full trading day), E (trading day closing at 13:00) or H (closed).
#include <condition_variable>
#include <cstdio>
#include <sstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "app/commands.h"
#include "app/host.h"
#include "app/tray.h"
#include "ibkr/market_calendar.h"
#include "ibkr/test_hooks.h"
#include "managed_gateway/early.h"
#include "managed_gateway/runtime_folder.h"
#include "platform/autostart.h"
#ifdef KESTROVA_TEST_OVERRIDES
#include <fstream>

#include "longbridge_settings.h"
#endif

namespace {

using Json = nlohmann::json;
using namespace kestrova;

std::mutex output_mutex;

void write_line(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

class HarnessChannel : public platform::ChannelSender {
 public:
  explicit HarnessChannel(std::uint64_t id) : id_(id) {}
  bool send(std::string json_text) override {
    write_line("{\"channel\":" + std::to_string(id_) + ",\"message\":" + json_text + "}");
    return true;
  }

 private:
  std::uint64_t id_;
};

// Writes the first answer and wakes the reader.
class HarnessResponder : public platform::Responder {
 public:
  explicit HarnessResponder(std::string command) : command_(std::move(command)) {}
  void resolve_json(std::string json_text) override {
    answer("{\"command\":" + dump(command_) + ",\"result\":" + json_text + "}");
  }
  void reject(std::string error) override { answer("{\"command\":" + dump(command_) + ",\"error\":" + dump(error) + "}"); }
  std::shared_ptr<platform::ChannelSender> channel(std::uint64_t id) override {
    return std::make_shared<HarnessChannel>(id);
  }
  void wait() {
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [this] { return done_; });
  }

 private:
  void answer(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (done_) return;
    write_line(line);
    done_ = true;
    answered_.notify_all();
  }
  std::string command_;
  std::mutex mutex_;
  std::condition_variable answered_;
  bool done_ = false;
};

class HarnessHost : public app::HostApp {
 public:
  bool emit(std::string_view event, const Json& payload) override {
    write_line("{\"event\":" + dump(std::string(event)) + ",\"payload\":" + dump(payload) + "}");
    return true;
  }
  void show_main_window() override {}
  void hide_main_window() override {}
  bool request_exit(int) override { return true; }
  app::TrayHost* tray() override { return nullptr; }
};


int print_calendar(const std::string& from_text, const std::string& to_text) {
  ibkr::Date from;
  ibkr::Date to;
  if (!ibkr::parse_date(from_text, from) || !ibkr::parse_date(to_text, to)) {
    std::fprintf(stderr, "command_harness: dates must be YYYY-MM-DD\n");
    return 2;
  }
  std::string out;
  for (auto day = date::sys_days(from); day <= date::sys_days(to); day += date::days{1}) {
    const ibkr::Date date{day};
    out += ibkr::format_date(date);
    out += ' ';
    out += ibkr::us_market_day_kind(date);
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The start command starts this program as the managed gateway's watchdog, as it does the desktop
  // program: the same early command line decides first.
  if (managed_gateway::run_early_cli(std::vector<std::string>(argv, argv + argc))) return 0;
  // Standard output carries the answers only; the host's log lines go to standard error.
  spdlog::set_default_logger(spdlog::stderr_color_mt("command_harness"));
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (!arguments.empty() && arguments[0] == "calendar") {
    if (arguments.size() != 3) {
      std::fprintf(stderr, "usage: command_harness calendar FROM TO\n");
      return 2;
    }
    return print_calendar(arguments[1], arguments[2]);
  }
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--gateway-runtime" && i + 1 < arguments.size()) {
      const std::filesystem::path folder = arguments[++i];
      managed_gateway::register_gateway_manager(folder);
      managed_gateway::set_managed_gateway_read_only(managed_gateway::read_gateway_config(folder).enabled);
#ifdef KESTROVA_TEST_OVERRIDES
    } else if (arguments[i] == "--longbridge-test" && i + 1 < arguments.size()) {
      if (!testing::configure_longbridge_for_tests(arguments[++i])) {
        std::fprintf(stderr, "command_harness: --longbridge-test needs a JSON object of the settings\n");
        return 2;
      }
    } else if (arguments[i] == "--trusted-keys" && i + 1 < arguments.size()) {
      std::ifstream in(arguments[++i]);
      std::stringstream text;
      text << in.rdbuf();
      auto keys = ibkr::parse_trusted_signing_keys(text.str());
      if (!in || !keys) {
        std::fprintf(stderr, "command_harness: unreadable key file %s\n", arguments[i].c_str());
        return 2;
      }
      ibkr::test_hooks::set_trusted_signing_keys(*keys);
    } else if (arguments[i] == "--wait-divisor" && i + 1 < arguments.size()) {
      ibkr::test_hooks::set_wait_divisor(std::stoi(arguments[++i]));
#endif
    } else {
      std::fprintf(stderr, "usage: command_harness [--gateway-runtime DIR] | calendar FROM TO\n");
      return 2;
    }
  }

  // The process's own services, as the window's start-up has them.
  app::CommandServices& services = app::process_command_services();

  HarnessHost host;
  platform::Autostart autostart(std::filesystem::temp_directory_path() / "kestrova-harness-autostart.desktop");
  app::BackgroundTray tray(host, autostart, [] { return std::filesystem::path("/usr/bin/true"); });
  app::CommandContext context{host, tray, {}, &services};

  std::string line;
  std::vector<std::shared_ptr<HarnessResponder>> pending;  // answers of concurrent commands still due
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json request = Json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("command") ||
        !request["command"].is_string()) {
      write_line(R"({"error":"invalid command line: expected {\"command\": NAME, \"args\": {…}}"})");
      continue;
    }
    const std::string command = request["command"].get<std::string>();
    auto responder = std::make_shared<HarnessResponder>(command);
    platform::Invocation invocation{command, request.contains("args") ? request["args"] : Json::object(), false,
                                    responder};
    if (!app::invoke_handler(context, std::move(invocation))) responder->reject(app::command_not_found(command));
    if (request.value("concurrent", false) == true) {
      pending.push_back(std::move(responder));
    } else {
      responder->wait();
    }
  }
  for (const auto& responder : pending) responder->wait();
  return 0;
}
