#pragma once
// Starts the Python fake TWS server (testing/fakes/tws_server/fake_tws.py) on 127.0.0.1 with an
// ephemeral port for one test, and reads back the events it logged.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrova::tws::testing {

class FakeTwsServer {
 public:
  explicit FakeTwsServer(const nlohmann::json& script) {
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrova-fake-tws-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "script.json") << script.dump();
    const std::string python = KESTROVA_PYTHON3;
    const std::string fake = KESTROVA_FAKE_TWS_SCRIPT;
    const std::string script_path = (dir_ / "script.json").string();
    const std::string port_path = (dir_ / "port").string();
    const std::string log_path = (dir_ / "events.jsonl").string();
    std::vector<std::string> args = {python, fake, "--script", script_path, "--port-file", port_path, "--log", log_path};
    // A test that dies at once (a sanitizer's report) runs no destructor: the fake then ends by itself,
    // instead of holding the test's output open, and ctest waiting, until the test's time limit.
    args.push_back("--exit-with-parent");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the fake TWS server");
    }
    posix_spawn_file_actions_destroy(&actions);
    for (int k = 0; k < 3000; ++k) {  // up to 30 s: Python starts slowly on a busy machine
      std::ifstream in(port_path);
      if (in >> port_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the fake TWS server did not report its port");
  }

  ~FakeTwsServer() {
    stop();
    std::filesystem::remove_all(dir_);
  }

  // Ends the fake: its port refuses connections afterwards.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "events.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return out;
  }

  // Events of one connection, in order, without the "listening" line.
  std::vector<nlohmann::json> connection_events(int conn) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events()) {
      if (e.contains("conn") && e["conn"] == conn) out.push_back(e);
    }
    return out;
  }

  // Waits (at most 20 s) until `done` holds for the logged events.
  bool wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& done) const {
    for (int k = 0; k < 2000; ++k) {
      if (done(events())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

inline int frames_with_id(const std::vector<nlohmann::json>& events, int conn, int id) {
  int n = 0;
  for (const auto& e : events) {
    if (e.value("conn", -1) == conn && e.value("event", "") == "frame" && e.value("id", 0) == id) ++n;
  }
  return n;
}

}  // namespace kestrova::tws::testing
