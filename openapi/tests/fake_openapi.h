#pragma once
// The loopback fake of the broker's OpenAPI hosts (testing/fakes/openapi) as a child process, with its
// test CA trusted through SSL_CERT_FILE, and helpers to script and read it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/run.h"
#include "openapi/https_client.h"

extern char** environ;

namespace kestrova::openapi::testing {

namespace asio = boost::asio;

template <class T>
T run(asio::awaitable<T> coroutine, int threads = 1) {
  return async::run_to_end(std::move(coroutine), threads);
}

class FakeOpenApi {
 public:
  // `certificate`: "server" (trusted, for 127.0.0.1), "wrong" (trusted CA, another host name) or
  // "foreign" (an untrusted CA). The first fake of a folder makes the certificates.
  // `otp_file`: every one-time password handed out is appended to it (the fake quote server reads it).
  explicit FakeOpenApi(const std::filesystem::path& folder, const std::string& certificate = "server",
                       const std::string& otp_file = "") {
    std::filesystem::create_directories(folder);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string python = KESTROVA_PYTHON, script = KESTROVA_FAKE_OPENAPI, folder_text = folder.string();
    std::string otp_file_text = otp_file;
    std::vector<char*> argv{python.data(), script.data(), const_cast<char*>("--folder"), folder_text.data(),
                            const_cast<char*>("--certificate"), const_cast<char*>(certificate.c_str()),
                            // A test process halted by a sanitizer runs no destructor.
                            const_cast<char*>("--exit-with-parent")};
    if (!otp_file_text.empty()) {
      argv.push_back(const_cast<char*>("--otp-file"));
      argv.push_back(otp_file_text.data());
    }
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the fake");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    auto info = nlohmann::json::parse(line);
    port_ = info.at("port").get<int>();
    ca_ = info.at("ca").get<std::string>();
  }
  ~FakeOpenApi() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& ca() const { return ca_; }
  int port() const { return port_; }

  nlohmann::json control(const std::string& path, const nlohmann::json& body = nullptr) {
    auto client = make_https_client();
    HttpRequest request{"POST", base() + "/_fake/" + path, {{"Content-Type", "application/json"}},
                        body.is_null() ? std::optional<std::string>() : body.dump()};
    auto reply = run(client->send(request, std::chrono::seconds(30)));
    if (!reply) throw std::runtime_error("fake control failed: " + reply.error().text());
    return nlohmann::json::parse(reply->body);
  }
  nlohmann::json requests() { return control("requests"); }
  void script(const nlohmann::json& replies) { control("script", replies); }
  void reset() { control("reset"); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string ca_;
};

}  // namespace kestrova::openapi::testing
