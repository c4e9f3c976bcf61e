/*
 * Runs a scripted quote server as a child process and talks to it through files and a loopback
 * socket. The constructor makes the process's certificates if none exist yet, writes the script
 * into a fresh folder, spawns the child and blocks until both port files can be read. After that a
 * test drives the child with control lines over one kept connection and watches it by rereading
 * the event log, on which the filters and waits are built. The destructor ends the child before it
 * deletes the folder that the two share.
 */
#pragma once
// Starts the Python fake quote server (testing/fakes/quote_server/fake_quote.py) on 127.0.0.1 with an
// ephemeral port for one test, over TLS with a certificate signed by a test CA that the process trusts
// through SSL_CERT_FILE; sends it control lines and reads back the events it logged.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrova::openapi::testing {

// A test CA and two server certificates for 127.0.0.1: one signed by the CA, one self-signed (foreign).
// Made once per process; SSL_CERT_FILE points at the CA from then on.
struct TestCertificates {
  std::filesystem::path dir;
  std::filesystem::path ca, cert, key, foreign_cert, foreign_key;

  static const TestCertificates& get() {
    // Initialised on the first call, even with several threads calling at once. If making the
    // certificates throws, the next call tries again.
    static TestCertificates certs = make();
    return certs;
  }

 private:
  static TestCertificates make() {
    TestCertificates c;
    // The process id in the name keeps test processes that run side by side from overwriting each
    // other's keys.
    c.dir = std::filesystem::temp_directory_path() / ("kestrova-quote-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(c.dir);
    auto d = c.dir.string();
    c.ca = c.dir / "ca.pem";
    c.cert = c.dir / "server.pem";
    c.key = c.dir / "server.key";
    c.foreign_cert = c.dir / "foreign.pem";
    c.foreign_key = c.dir / "foreign.key";
    // The text ends up inside double quotes on a shell command line, so it uses single quotes
    // throughout. With "set -e" the first command that fails ends the script, and its status
    // reaches the check below.
    std::string script =
        "set -e; cd '" + d + "';"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=kestrova-test-ca 2>/dev/null;"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
        "-subj /CN=127.0.0.1 2>/dev/null;"
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile san.ext 2>/dev/null;"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout foreign.key -out foreign.pem "
        "-days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
    if (std::system(("sh -c \"" + script + "\"").c_str()) != 0) throw std::runtime_error("cannot make test certificates");
    ::setenv("SSL_CERT_FILE", c.ca.c_str(), 1);
    return c;
  }
};

class FakeQuoteServer {
 public:
  struct Options {
    bool tls = true;
    bool foreign_certificate = false;
  };

  // An overload of its own, because `Options{}` as a default argument would need the nested member
  // initialisers before the enclosing class is complete.
  explicit FakeQuoteServer(const nlohmann::json& script) : FakeQuoteServer(script, Options{}) {}
  FakeQuoteServer(const nlohmann::json& script, Options options) : tls_(options.tls) {
    // Called for a plain server too, so the certificates exist and the variable has been set
    // whichever options a test picks.
    const auto& certs = TestCertificates::get();
    // Gives the servers of one process separate folders: in process 4711 the first uses
    // "kestrova-fake-quote-4711-0", the second "kestrova-fake-quote-4711-1".
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrova-fake-quote-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // An earlier process may have had the same id. A port file it left behind would end the wait
    // below at once with a dead port.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The temporary stream is closed at the end of this statement, so the script is on disk before
    // the child starts.
    std::ofstream(dir_ / "script.json") << script.dump();
    const std::string python = KESTROVA_PYTHON3;
    const std::string fake = KESTROVA_FAKE_QUOTE_SCRIPT;
    std::vector<std::string> args = {python, fake, "--script", (dir_ / "script.json").string(),
                                     "--port-file", (dir_ / "port").string(),
                                     "--control-port-file", (dir_ / "cport").string(),
                                     "--log", (dir_ / "events.jsonl").string(),
                                     // A test process halted by a sanitizer runs no destructor.
                                     "--exit-with-parent"};
    if (options.tls) {
      args.push_back("--tls-cert");
      args.push_back((options.foreign_certificate ? certs.foreign_cert : certs.cert).string());
      args.push_back("--tls-key");
      args.push_back((options.foreign_certificate ? certs.foreign_key : certs.key).string());
    }
    // These pointers refer to the strings in `args`, which must not change or grow until the
    // spawn. The closing null marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the fake quote server");
    }
    posix_spawn_file_actions_destroy(&actions);
    // Up to 2000 tries 10 ms apart, about 20 s. A missing or empty file fails the extraction, and
    // the constructor returns once both numbers have been read.
    for (int k = 0; k < 2000; ++k) {
      std::ifstream in(dir_ / "port");
      std::ifstream cin(dir_ / "cport");
      if ((in >> port_) && (cin >> control_port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the fake quote server did not report its port");
  }

  // The child is killed and reaped before its folder goes, since it may write its log there until
  // then.
  ~FakeQuoteServer() {
    if (control_fd_ >= 0) ::close(control_fd_);
    stop();
    std::filesystem::remove_all(dir_);
  }

  // Kills without notice, as a lost server would look to a client. The folder stays, so the events
  // can still be read afterwards, and a second call, such as the destructor's, does nothing.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the id may be given to another process, so it must not be signalled again.
    pid_ = -1;
  }

  int port() const { return port_; }
  std::string url() const { return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + "/v2"; }

  // Sends one control line and waits for its answer ("ok" or an error text).
  std::string control(const nlohmann::json& action) {
    // The first call connects and later calls reuse the connection.
    if (control_fd_ < 0) {
      control_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(control_port_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(control_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("cannot reach the fake's control port");
      }
    }
    // `dump()` without an indent escapes line breaks inside strings, so the added newline is the
    // only one and ends the command.
    std::string line = action.dump() + "\n";
    // MSG_NOSIGNAL turns a closed connection into an error result; without it SIGPIPE could end
    // the whole test process.
    if (::send(control_fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return "send failed";
    std::string answer;
    // Reading byte by byte stops exactly at the newline. A closed connection ends the loop too,
    // and the answer is then whatever had arrived, possibly nothing.
    char ch;
    while (::recv(control_fd_, &ch, 1, 0) == 1 && ch != '\n') answer += ch;
    return answer;
  }

  // Reads the whole log from its start on every call. A log that does not exist yet gives an empty
  // list.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "events.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return out;
  }

  std::vector<nlohmann::json> events_of(std::string_view kind) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events()) {
      if (e.value("event", "") == kind) out.push_back(e);
    }
    return out;
  }

  // Requests the fake received, in order, optionally only those of one command.
  std::vector<nlohmann::json> requests(int command = -1) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events_of("request")) {
      // A logged request without a command number counts as -1, so it shows up only when no filter
      // is given.
      if (command < 0 || e.value("command", -1) == command) out.push_back(e);
    }
    return out;
  }

  // Waits (at most 20 s) until `done` holds for the logged events.
  bool wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& done) const {
    // The condition is tested before the first sleep, so one that already holds returns without
    // delay.
    for (int k = 0; k < 2000; ++k) {
      if (done(events())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Counts over the whole log and not from the time of the call: to wait for a second event after
  // a first one was seen, pass 2.
  bool wait_for_event(std::string_view kind, std::size_t count = 1) const {
    return wait_for([&](const std::vector<nlohmann::json>& events) {
      std::size_t n = 0;
      for (const auto& e : events) n += e.value("event", "") == kind ? 1 : 0;
      return n >= count;
    });
  }

 private:
  std::filesystem::path dir_;
  bool tls_ = true;
  // -1 means there is no child to signal or reap.
  pid_t pid_ = -1;
  int port_ = 0;
  int control_port_ = 0;
  int control_fd_ = -1;
};

}  // namespace kestrova::openapi::testing
