// The window shell's bridge in a real web view: ordered channels, answers after their channel's
// messages, plain error strings, events, delivery to a page that replaced another, the page world's
// lack of any direct line to the host, and the animation frames, CSS transitions and storage the page
// needs under the shell's settings; a page whose web process ends is loaded again, and what was meant
// for a page that is gone never reaches the next one.
// Runs under a virtual display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <brotli/encode.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "platform/gtk_shell.h"

namespace kestrova::platform {
namespace {

// Runs a GtkShell against small built-in pages whose scripts exercise the bridge and then send
// what they saw through a "report" call. The invoke handlers answer by command name; "report"
// stores the JSON and requests exit 0, so shell.run() returns and the test checks the stored
// values. The handlers work on locals of the test through references, so those locals must exist
// before the shell and outlast its run. A timer requests exit 1 if the page never reports, which
// turns a hang into a failed check.
std::vector<unsigned char> pack(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<unsigned char> out(size);
  // size goes in as the room in out and comes back as the number of bytes written. The resize
  // below needs that second value, or the asset would carry unused bytes after the compressed
  // data.
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(), reinterpret_cast<const uint8_t*>(text.data()),
                        &size, out.data());
  out.resize(size);
  return out;
}

// A module script may use await at its top level and runs after the document is parsed, so the
// test script can rely on document.body.
const std::string kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Kestrova Desktop</title>
<script type="module" src="/check.js"></script></head><body></body></html>)";

const std::string kScript = R"JS(
const bridge = window.__KESTROVA_BRIDGE__;
if (sessionStorage.getItem("kestrova-reloaded") === null) {
  // A first document whose request for the host's messages is still open when it is replaced: what
  // the host sends the second one must not wait behind that request.
  sessionStorage.setItem("kestrova-reloaded", "1");
  await bridge.invoke("echo", { s: "first document" });
  location.reload();
  await new Promise(() => {});
}
const report = { shell: window.__KESTROVA_SHELL__ === true, reloaded: sessionStorage.getItem("kestrova-reloaded") === "1" };
report.directLine = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrova);
const seen = [];
const channel = new bridge.Channel((message) => seen.push(message.n));
report.channelJson = JSON.stringify({ onProgress: channel });
report.answer = await bridge.invoke("stream", { onProgress: channel, count: 300 }).then((value) => {
  report.seenAtAnswer = seen.length;
  return value;
});
report.inOrder = seen.every((n, index) => n === index);
report.seen = seen.length;
report.error = await bridge.invoke("fail", {}).then(() => "resolved", (error) => [typeof error, error]);
report.unknown = await bridge.invoke("no_such_command").then(() => "resolved", (error) => error);
report.keys = Object.keys(await bridge.invoke("ordered", {}));
const events = [];
const stop = await bridge.listen("zrk://test-event", (event) => events.push(event.payload));
await bridge.invoke("emit_three", {});
await new Promise((resolve) => setTimeout(resolve, 300));
await stop();
await bridge.invoke("emit_three", {});
await new Promise((resolve) => setTimeout(resolve, 300));
report.events = events;
// What came while nothing listened: the last event of the name, to the next listener, once.
const late = [];
const stopLate = await bridge.listen("zrk://test-event", (event) => late.push(event.payload));
await new Promise((resolve) => setTimeout(resolve, 300));
await stopLate();
const again = [];
const stopAgain = await bridge.listen("zrk://test-event", (event) => again.push(event.payload));
await new Promise((resolve) => setTimeout(resolve, 300));
await stopAgain();
report.lateEvents = [late, again];
// Every call settles once, also with text the host cannot read. The bound only tells a missing
// answer from a late one; a loaded machine takes seconds to move a 10 MB name through the bridge.
const settle = (promise) => Promise.race([promise.then((value) => ["ok", value], (error) => ["error", error]),
  new Promise((done) => setTimeout(() => done(["no answer"]), 60000))]);
report.odd = [];
for (const args of [{ s: "ab\ud83d" }, { s: "\ude00x" }, { s: "\u{1F600}".slice(0, 1) }, { deep: [[["\ud800"]]] }])
  report.odd.push(await settle(bridge.invoke("echo", args)));
report.oddName = await settle(bridge.invoke("echo\ud83d", {}));
report.hugeName = await settle(bridge.invoke("n".repeat(10000000), {}));
report.notUtf8 = await settle(bridge.invoke("fail_bytes", {}));
// A password the host cannot read: the call is answered, and nothing of the password is quoted.
report.secret = await settle(bridge.invoke("save_managed_gateway_settings",
  { settings: { mode: "paper" }, credentials: { username: "u", password: "QXZJKVWY\ud800" } }));
report.stillWorks = await settle(bridge.invoke("echo", { s: "\u{1F600}" }));
// What the page needs of the engine under the shell's settings: animation frames, CSS transitions
// and storage.
report.frame = await settle(new Promise((done) => requestAnimationFrame(() => done(true))));
const box = document.body.appendChild(document.createElement("div"));
box.style.cssText = "width:40px;height:40px;background:#0a0;opacity:0;transition:opacity 0.15s linear";
box.getBoundingClientRect();
report.transition = await settle(new Promise((done) => {
  box.addEventListener("transitionend", () => done(getComputedStyle(box).opacity));
  box.style.opacity = "1";
}));
localStorage.setItem("kestrova-check", "kept");
report.storage = localStorage.getItem("kestrova-check");
await bridge.invoke("report", { report });
)JS";

// The test page with `script` as its one script, served as the app's assets.
class TestPage {
 public:
  explicit TestPage(const std::string& script)
      : page_(pack(kPage)),
        script_(pack(script)),
        assets_{{"/index.html", "text/html", page_.data(), page_.size()},
                {"/check.js", "text/javascript", script_.data(), script_.size()}} {}
  // The pointer leads into this object, so the TestPage must outlive the shell that is given it.
  const AssetSet* assets() const { return &set_; }

 private:
  // Members are initialized in the order declared here. The two byte vectors must come before
  // assets_, which stores their data() addresses and sizes, and must not change afterwards.
  std::vector<unsigned char> page_;
  std::vector<unsigned char> script_;
  Asset assets_[2];
  // The 2 is the number of entries in assets_ and has to follow when a file is added.
  AssetSet set_{assets_, 2, ""};
};

bool initialize_gtk() {
  int argc = 1;
  char name[] = "shell_bridge_test";
  char* args[] = {name, nullptr};
  // initialize takes the address of argv, and an array cannot be passed as a char***, so a
  // separate pointer variable is needed.
  char** argv = args;
  return GtkShell::initialize(&argc, &argv, false).has_value();
}

TEST(ShellBridge, OrderedChannelsAnswersErrorsAndEvents) {
  const TestPage page(kScript);
  const auto folder = std::filesystem::temp_directory_path() / ("kestrova-shell-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(initialize_gtk()) << "needs a display";

  // Stays a JSON null until the page reports, which is how the is_object() check below recognizes
  // a run without a report.
  nlohmann::json report;
  std::thread worker;
  ShellConfig config;
  config.data_dir = folder;
  config.assets = page.assets();
  // The handlers are moved into the shell before its address is known. They capture this variable
  // by reference, and it is set after construction but before create_window().
  GtkShell* shell_pointer = nullptr;
  ShellHandlers handlers;
  // Returning true means the call was taken and its responder answers it, now or later. False
  // makes the shell answer that the command was not found.
  handlers.invoke = [&](Invocation invocation) {
    if (invocation.command == "stream") {
      const std::string text = invocation.args.value("onProgress", "");
      // A channel arrives as text, its number after a fixed prefix: "__CHANNEL__:7" gives 7.
      // Without an onProgress argument the text is empty and substr throws.
      auto channel = invocation.responder->channel(std::stoull(text.substr(kChannelPrefix.size())));
      const int count = invocation.args.value("count", 0);
      // Sent from another thread, as the broker workers do.
      worker = std::thread([channel, count, responder = invocation.responder] {
        // Sends {"n":0} to {"n":299} for the page's count of 300, then the answer. The page notes
        // how many messages it has when the answer arrives, so an answer that overtook the channel
        // would show as fewer than 300.
        for (int n = 0; n < count; ++n) channel->send(nlohmann::json{{"n", n}}.dump());
        responder->resolve("done");
      });
      return true;
    }
    if (invocation.command == "fail") {
      invocation.responder->reject("Something failed: cause");
      return true;
    }
    if (invocation.command == "echo") {
      // Returns the whole argument object, not just s. The page also calls echo with broken text;
      // those calls must be refused before they reach this branch, which would resolve them.
      invocation.responder->resolve(invocation.args);
      return true;
    }
    if (invocation.command == "fail_bytes") {
      // The bytes ff and fe never occur in UTF-8, and nlohmann's dump() throws on such text by
      // default, so this refusal tests that the page is still answered.
      invocation.responder->reject("cannot_read_credentials: \xff\xfe");
      return true;
    }
    if (invocation.command == "ordered") {
      // Passed as finished text because nlohmann::json sorts object keys by default and would turn
      // this into alpha, mid, zeta.
      invocation.responder->resolve_json(R"({"zeta":1,"alpha":2,"mid":null})");
      return true;
    }
    if (invocation.command == "emit_three") {
      // The page calls this twice. With a listener it collects 1, 2, 3; without one only the 3 is
      // kept, and the next listener receives it once.
      for (int i = 1; i <= 3; ++i) shell_pointer->emit("zrk://test-event", i);
      invocation.responder->resolve(nullptr);
      return true;
    }
    if (invocation.command == "report") {
      report = invocation.args["report"];
      invocation.responder->resolve(nullptr);
      shell_pointer->request_exit(0);
      return true;
    }
    return false;
  };
  // The host's log lines while the page runs.
  auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024);
  // Added before the shell is built so that its start-up lines are captured too. The buffer keeps
  // the last 1024 messages.
  spdlog::default_logger()->sinks().push_back(log);
  GtkShell shell(std::move(config), std::move(handlers));
  shell_pointer = &shell;
  ASSERT_TRUE(shell.create_window());
  g_timeout_add_seconds(240, [](gpointer data) -> gboolean {
    static_cast<GtkShell*>(data)->request_exit(1);
    return G_SOURCE_REMOVE;
  }, &shell);
  // An EXPECT rather than an ASSERT, so the join and the clean-up below still run after a failed
  // run.
  EXPECT_EQ(shell.run(), 0) << "the page never reported";
  // Destroying a std::thread that is still joinable ends the program. The thread is not joinable
  // if the page never called "stream".
  if (worker.joinable()) worker.join();
  // WebKit's network process may still be writing its storage files while they are removed.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  auto& sinks = spdlog::default_logger()->sinks();
  // Only the logger lets go of the sink here; log still owns it, so its lines can be read below.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), log), sinks.end());

  ASSERT_TRUE(report.is_object()) << report.dump();
  EXPECT_EQ(report["shell"], true);
  EXPECT_EQ(report["reloaded"], true);
  EXPECT_EQ(report["directLine"], "undefined");
  // rfind with position 0 can match only at the start, so a result of 0 means "starts with". The
  // checks below use the same form.
  EXPECT_EQ(report["channelJson"].get<std::string>().rfind(R"({"onProgress":"__CHANNEL__:)", 0), 0u);
  EXPECT_EQ(report["answer"], "done");
  EXPECT_EQ(report["seenAtAnswer"], 300);
  EXPECT_EQ(report["seen"], 300);
  EXPECT_EQ(report["inOrder"], true);
  // The page receives the bare string, not an Error object, so typeof gives "string".
  EXPECT_EQ(report["error"], nlohmann::json::array({"string", "Something failed: cause"}));
  EXPECT_EQ(report["unknown"], "Command no_such_command not found");
  EXPECT_EQ(report["events"], nlohmann::json::array({1, 2, 3}));
  EXPECT_EQ(report["lateEvents"], nlohmann::json::parse("[[3], []]"));
  ASSERT_EQ(report["odd"].size(), 4u);
  for (const auto& odd : report["odd"]) {
    // A call that was never answered is ["no answer"], with one element; stopping here keeps
    // odd[1] from being read.
    ASSERT_EQ(odd.size(), 2u) << odd.dump();
    EXPECT_EQ(odd[0], "error");
    // Each argument holds half of a surrogate pair, which has no UTF-8 form. The command name is
    // still readable and must appear in the error.
    EXPECT_EQ(odd[1].get<std::string>().rfind("invalid args for command `echo`: the call could not be read: ", 0), 0u) << odd;
  }
  EXPECT_EQ(report["oddName"][0], "error");
  // Here the name itself is the unreadable part, so the message starts without naming a command.
  EXPECT_EQ(report["oddName"][1].get<std::string>().rfind("the call could not be read: ", 0), 0u) << report["oddName"];
  EXPECT_EQ(report["hugeName"][0], "error");
  EXPECT_EQ(report["hugeName"][1].get<std::string>().rfind("Command nnnn", 0), 0u);
  // The name sent has 10,000,000 characters; the error must quote only a short piece of it.
  EXPECT_LT(report["hugeName"][1].get<std::string>().size(), 1024u);
  // A refusal whose text is not UTF-8 keeps its code.
  EXPECT_EQ(report["notUtf8"][0], "error");
  EXPECT_EQ(report["notUtf8"][1].get<std::string>().rfind("cannot_read_credentials: ", 0), 0u) << report["notUtf8"];
  // The password's letters appear in no fixed text of the host: one byte of them is a leak.
  ASSERT_EQ(report["secret"].size(), 2u) << report["secret"].dump();
  EXPECT_EQ(report["secret"][0], "error");
  const std::string secret_answer = report["secret"][1].get<std::string>();
  EXPECT_EQ(secret_answer.rfind("invalid args for command `save_managed_gateway_settings`: the call could not be read: ", 0), 0u)
      << secret_answer;
  const auto lines = log->last_raw();
  // Proves that the refusal was logged at all; otherwise the search below would also pass on an
  // empty log.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const spdlog::details::log_msg_buffer& line) {
    return std::string_view(line.payload.data(), line.payload.size()).starts_with("Bridge message refused: unreadable (command \"save_");
  }));
  // Each capital is searched for alone, in the answer and in every captured line. A new log
  // message containing "WebKit" would therefore fail the test through its W and K.
  for (char byte : std::string("QXZJKVWY")) {
    EXPECT_EQ(secret_answer.find(byte), std::string::npos) << secret_answer;
    for (const auto& line : lines) {
      const std::string_view text(line.payload.data(), line.payload.size());
      EXPECT_EQ(text.find(byte), std::string_view::npos) << text;
    }
  }
  // The inner braces hold one pair that starts with a string, so nlohmann::json builds the object
  // {"s": ...} rather than an array.
  EXPECT_EQ(report["stillWorks"], nlohmann::json::array({"ok", {{"s", "\U0001F600"}}}));
  EXPECT_EQ(report["frame"], nlohmann::json::array({"ok", true}));
  // transitionend arrives only if the engine really ran the change from 0 to 1; the script forces
  // a layout first so that 0 counts as the starting value.
  EXPECT_EQ(report["transition"], nlohmann::json::array({"ok", "1"}));
  EXPECT_EQ(report["storage"], "kept");
  // A record's key order reaches the page as the host wrote it.
  EXPECT_EQ(report["keys"], nlohmann::json::array({"zeta", "alpha", "mid"}));
}


// The page's web processes: the children of this process that run WebKit's web process.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // In /proc, the entries named only with digits are the processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The line reads "pid (name) state parent ...", and the name may itself contain spaces or
    // brackets, so the split is at the last one. "812 (a (b)) S 700" leaves "S 700": state S,
    // parent 700.
    const auto close = line.rfind(')');
    // A process that ended since the folder was listed gives an empty line.
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    std::error_code error;
    // The program's path is compared because the name in stat is cut to 15 characters and
    // "WebKitWebProcess" has 16. The error code covers a process that has gone or cannot be read.
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (!error && parent == ::getpid() && exe.filename() == "WebKitWebProcess") found.push_back(std::stoi(name));
  }
  return found;
}

// A first document holds a call with a channel open on the host; the document is replaced, by the
// page's own reload or because its web process was killed (and the shell loaded the page again). The
// next document lines its own channel and call up with the same numbers; the host then answers the
// gone document's call and sends on its channel before it answers the new one.
const std::string kReplacedScript = R"JS(
const bridge = window.__KESTROVA_BRIDGE__;
if (await bridge.invoke("phase", {}) === "first") {
  for (let n = 0; n < 40; ++n) new bridge.Channel(() => {});
  const held = new bridge.Channel(() => {});
  bridge.invoke("hold", { onProgress: held });
  if (await bridge.invoke("replace_by_reload", {})) location.reload();
  await new Promise(() => {});
}
const target = await bridge.invoke("held_channel", {});
const seen = [];
let channel;
do channel = new bridge.Channel((message) => seen.push(message.for)); while (channel.id < target);
const report = { aligned: channel.id === target };
report.answer = await bridge.invoke("again", { onProgress: channel });
report.seen = seen;
await bridge.invoke("report", { report });
)JS";

// The first document opens 40 spare channels before the held one, which raises the held number so
// that the next document can still count up to it. With equal numbers, a message or answer meant
// for the old page would land visibly in the new page's report.
TEST(ShellBridge, WhatWasMeantForAGonePageNeverReachesTheNextOne) {
  const TestPage page(kReplacedScript);
  ASSERT_TRUE(initialize_gtk()) << "needs a display";

  for (const bool by_reload : {true, false}) {
    SCOPED_TRACE(by_reload ? "the page reloaded itself" : "its web process was killed");
    const auto folder = std::filesystem::temp_directory_path() / ("kestrova-shell-replaced-" + std::to_string(::getpid()));
    bool first = true;
    // Keeps the first document's responder alive after that document is gone, so it can still be
    // used in "again".
    std::shared_ptr<Responder> held;
    std::uint64_t held_channel = 0;
    std::vector<std::string> ends;
    nlohmann::json report;
    ShellConfig config;
    config.data_dir = folder;
    config.assets = page.assets();
    GtkShell* shell_pointer = nullptr;
    ShellHandlers handlers;
    handlers.page_ended = [&](std::string_view reason) {
      ends.emplace_back(reason);
      return true;
    };
    handlers.invoke = [&](Invocation invocation) {
      auto& responder = invocation.responder;
      const auto channel_of = [&] {
        return std::stoull(invocation.args.value("onProgress", "").substr(kChannelPrefix.size()));
      };
      if (invocation.command == "phase") {
        // The host remembers which document is asking: the first call gets "first" and every later
        // one "second", which sends the replacement page down the other branch of the script.
        responder->resolve(first ? "first" : "second");
        first = false;
      } else if (invocation.command == "hold") {
        // Deliberately left unanswered, so that the call is still open when the document is
        // replaced.
        held = responder;
        held_channel = channel_of();
      } else if (invocation.command == "replace_by_reload") {
        if (!by_reload) {
          // Killed before the answer below is given. If no process were found, the page would wait
          // for ever and the timer would end the round.
          for (pid_t process : web_processes()) ::kill(process, SIGKILL);
        }
        responder->resolve(by_reload);
      } else if (invocation.command == "held_channel") {
        responder->resolve(held_channel);
      } else if (invocation.command == "again") {
        // The old page's message and answer go first, so a mix-up would reach the new page before
        // its own. send() must also report that the old channel is gone.
        EXPECT_FALSE(held->channel(held_channel)->send(R"({"for":"the gone page"})"));
        held->resolve("for the gone page");
        responder->channel(channel_of())->send(R"({"for":"this page"})");
        responder->resolve("for this page");
      } else if (invocation.command == "report") {
        report = invocation.args["report"];
        responder->resolve(nullptr);
        shell_pointer->request_exit(0);
      } else {
        return false;
      }
      return true;
    };
    GtkShell shell(std::move(config), std::move(handlers));
    shell_pointer = &shell;
    ASSERT_TRUE(shell.create_window());
    const guint limit = g_timeout_add_seconds(120, [](gpointer data) -> gboolean {
      static_cast<GtkShell*>(data)->request_exit(1);
      return G_SOURCE_REMOVE;
    }, &shell);
    EXPECT_EQ(shell.run(), 0) << "the page never reported";
    // The shell dies at the end of this round while the next round runs the main loop again; a
    // timer left behind would then call a destroyed shell.
    g_source_remove(limit);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);

    // Unless the two channel numbers are equal, the checks below would pass without proving
    // anything.
    EXPECT_EQ(report["aligned"], true) << report.dump();
    EXPECT_EQ(report["answer"], "for this page");
    EXPECT_EQ(report["seen"], nlohmann::json::array({"this page"}));
    if (by_reload) {
      // A reload by the page itself must not be reported as the page ending.
      EXPECT_TRUE(ends.empty());
    } else {
      // One kill must give exactly one report, with this reason.
      EXPECT_EQ(ends, std::vector<std::string>{"it crashed or was killed by a signal"});
    }
  }
}

}  // namespace
}  // namespace kestrova::platform
