/*
 * Sends JSON calls through invoke_handler in a single process and checks the exact answers that
 * come back. A Bridge wires a fake host, a tray and test services into a CommandContext, and a
 * FakeResponder catches the result or the error of a call. A table of calls with their expected
 * texts feeds one parameterised test and covers good arguments, absent keys, wrong types and
 * channel texts. The tests after it check what one answer text cannot show: name matching, length
 * bounds, channel ids, work handed to the blocking pool, and effects on the tray and the host.
 */
#include <gtest/gtest.h>

#include <functional>

#include <filesystem>
#include <set>

#include "app/commands.h"
#include "app/tests/fakes.h"
#include "app/tests/test_services.h"

namespace kestrova::app {
namespace {

using testing::FakeHost;
using testing::FakeResponder;
using Json = nlohmann::json;

// Each test builds its own Bridge, so the fakes start empty. Members are initialised in the order
// they are declared, whatever the initialiser list says, and that order matters here: tray is
// built from host, and context from host, tray and the services.
struct Bridge {
  // The autostart path lies under the temporary directory and the executable path is a fixed one,
  // so the tray is not handed the user's real locations. The services go in by pointer, which lets
  // a test replace a function in test_services after construction and have the next call use it.
  Bridge()
      : tray(host, platform::Autostart(std::filesystem::temp_directory_path() / "kestrova-commands-test-autostart"),
             [] { return std::filesystem::path("/opt/kestrova/kestrova-desktop"); }),
        // Spawned bodies run at once so that the answer is there when invoke returns.
        context{host, tray, [](std::function<void()> task) { task(); }, &test_services.services} {}

  // Calls a command and returns its answer: the result's JSON text, or "error: " + the text.
  std::string call(std::string command, Json args, bool* handled = nullptr) {
    // Shared with the invocation, so the answer can still be read here after the invocation has
    // been moved away.
    auto responder = std::make_shared<FakeResponder>();
    platform::Invocation invocation{std::move(command), std::move(args), false, responder};
    bool was_handled = invoke_handler(context, std::move(invocation));
    // Written before the early return below, so a caller that passes a pointer learns the outcome
    // for unknown names too.
    if (handled) *handled = was_handled;
    if (!was_handled) return "not handled";
    // A handled command must answer exactly once: 0 means the page would wait for ever, 2 that it
    // was answered twice. EXPECT is used because GoogleTest's ASSERT macros need a function that
    // returns void.
    EXPECT_EQ(responder->answers, 1);
    if (responder->error) return "error: " + *responder->error;
    // nlohmann::json keeps object keys sorted and dump() adds no spaces, so expected texts list
    // their keys alphabetically in compact form. A command that answers JSON null gives "null",
    // which stays distinct from "no answer".
    return responder->result ? responder->result->dump() : "no answer";
  }

  // Declared first and so destroyed last: context holds a pointer into it.
  testing::TestServices test_services;
  FakeHost host;
  BackgroundTray tray;
  CommandContext context;
};

// These texts include the "error: " prefix that Bridge::call adds, so they can stand directly in
// the expected column. A row that expects one of them also proves that its arguments were
// accepted, because a binding failure would have given an "invalid args" text instead.
const std::string kIbkrUnavailable = "error: IBKR broker support is not available in this build";
const std::string kLongbridgeUnavailable = "error: Longbridge broker support is not available in this build";
const std::string kLongbridgeNotConfigured = "error: Longbridge OAuth is not configured for this desktop build";

// Builds the text for an argument that is present but does not fit. For key "port", command
// "ibkr_read_snapshot" and text "invalid value: integer `-1`, expected u16" it gives "error:
// invalid args `port` for command `ibkr_read_snapshot`: invalid value: integer `-1`, expected
// u16".
std::string invalid(const std::string& key, const std::string& command, const std::string& text) {
  return "error: invalid args `" + key + "` for command `" + command + "`: " + text;
}

// An absent top-level key uses the same wrapper, with key and command named a second time in the
// inner text. An absent member inside an argument is worded differently, as "missing field
// `gatewayPath`", and goes through invalid() directly.
std::string missing(const std::string& key, const std::string& command) {
  return invalid(key, command, "command " + command + " missing required key " + key);
}

// A complete execution request and complete reconciliation requests, so that later arguments are reached.
const Json kRequest = Json::parse(R"({"host":"127.0.0.1","port":4002,"clientId":7,"account":null,"localAccountHash":"h",
  "intentId":"i","executionSession":"regular","executionStrategyIds":[],"executionSymbols":[],"signedAuthorizations":[],
  "signedStrategies":[],"targets":[],"cashBufferPercent":1,"driftPercent":1,"maxSingleOrderNotional":1,
  "minimumRebalanceNotional":1,"limitPriceBandPercent":1,"childOrderIntervalSeconds":1,"fillTimeoutSeconds":null,
  "sessionSafetyBufferSeconds":1})");
const Json kIbkrReconcile = Json::parse(R"({"host":"127.0.0.1","port":4002,"clientId":7,"localAccountHash":"h","orders":[]})");
// Has no host, port or clientId, unlike the IBKR request above.
const Json kLongbridgeReconcile = Json::parse(R"({"localAccountHash":"h","orders":[]})");

// One call and its whole answer. The comparison is on the full string, so changing any wording of
// an error means changing the rows that expect it.
struct Case {
  std::string command;
  Json args;
  std::string expected;
};

class CommandTable : public ::testing::TestWithParam<Case> {};

// A fresh Bridge per row keeps the tray, host and services of one row from affecting the next. The
// arguments are copied into the call, so the shared row itself stays unchanged.
TEST_P(CommandTable, AnswersExactly) {
  Bridge bridge;
  const Case& row = GetParam();
  EXPECT_EQ(bridge.call(row.command, row.args), row.expected);
}

// Rows show where a call stops. Binding comes first: a non-string onProgress gives an "invalid
// args" text, while a string in the wrong format gives the channel text, which names no command.
// Both come before the broker's "not available" answer, which appears once binding has succeeded.
// An unknown key such as "stray" is ignored, and an optional one such as account or credentials
// may be null or absent but not of a wrong type.
std::vector<Case> cases() {
  // A list works as a struct given by position: the four settings values bind in order, whereas
  // [1, 2] as a request fails on its first element because a string belongs there. Ranges are
  // tested just outside or well beyond the limit: 70000 is above the u16 maximum of 65535, and
  // 2147483648 is one more than the largest i32, while clientId -5 is fine. In this brace syntax
  // {"a", "b"} becomes a JSON array, but a pair such as {"status", 5} inside another list becomes
  // an object member. Empty lists need Json::array(), since empty braces would not give one.
  std::vector<Case> rows = {
      // good arguments
      {"update_background_status", {{"status", "  running  "}}, "null"},
      {"confirm_explicit_quit", Json::object(), "null"},
      {"write_execution_audit_snapshot", {{"snapshot", {{"schemaVersion", 1}}}},
       invalid("snapshot", "write_execution_audit_snapshot", "missing field `writtenAt`")},
      {"save_desktop_session", {{"session", "{}"}}, "error: Invalid desktop session"},
      {"load_desktop_session", Json::object(), "null"},
      {"clear_desktop_session", Json::object(), "null"},
      {"managed_gateway_save", {{"settings", Json::object()}, {"credentials", nullptr}},
       invalid("settings", "managed_gateway_save", "missing field `gatewayPath`")},
      {"managed_gateway_save", {{"settings", Json::array({"/opt/ibgateway", "paper", true, false})}},
       "error: gateway_manager_unavailable"},
      {"managed_gateway_start", Json::object(), "error: gateway_manager_unavailable"},
      {"managed_gateway_stop", Json::object(), "error: gateway_manager_unavailable"},
      {"managed_gateway_status", Json::object(), "error: gateway_manager_unavailable"},
      {"open_ibkr_gateway_download", Json::object(), "null"},
      {"open_desktop_auth_url", {{"url", "https://example.com/login"}}, "error: Desktop login URL is not allowed"},
      {"ibkr_read_snapshot",
       {{"host", "127.0.0.1"}, {"port", 4002}, {"clientId", 92}, {"account", nullptr}, {"quoteSymbols", {"SPY"}}},
       kIbkrUnavailable},
      {"ibkr_read_snapshot", {{"host", "127.0.0.1"}, {"port", 4002}, {"clientId", -5}, {"quoteSymbols", Json::array()}},
       kIbkrUnavailable},
      {"ibkr_execute_plan", {{"request", kRequest}, {"onProgress", "__CHANNEL__:7"}, {"stray", 1}}, kIbkrUnavailable},
      {"ibkr_reconcile_orders", {{"request", kIbkrReconcile}}, kIbkrUnavailable},
      {"longbridge_connect", {{"quoteSymbols", {"AAPL"}}}, kLongbridgeNotConfigured},
      {"longbridge_disconnect", Json::object(), "null"},
      {"longbridge_read_snapshot", {{"quoteSymbols", Json::array()}}, kLongbridgeNotConfigured},
      {"longbridge_execute_plan", {{"request", Json::array({1, 2})}, {"onProgress", "__CHANNEL__:0"}},
       invalid("request", "longbridge_execute_plan", "invalid type: integer `1`, expected a string")},
      {"longbridge_execute_plan", {{"request", kRequest}, {"onProgress", "__CHANNEL__:0"}}, kLongbridgeUnavailable},
      {"longbridge_reconcile_orders", {{"request", kLongbridgeReconcile}}, kLongbridgeUnavailable},
      {"longbridge_forget_authorization", Json::object(), "null"},
      // Without a notification service nothing is shown.
      {"show_desktop_notification", {{"title", "Kestrova · 执行完成"}, {"body", "ABC"}}, "false"},
      {"take_page_handover", {{"intentIds", {"a", "b"}}},
       R"({"download":null,"hostInstance":"test-host","notReceivedIntentIds":["a","b"],"quitRequested":false,"receivedIntentIds":[]})"},
      {"take_page_handover", {{"intentIds", Json::array()}},
       R"({"download":null,"hostInstance":"test-host","notReceivedIntentIds":[],"quitRequested":false,"receivedIntentIds":[]})"},

      // missing keys
      {"update_background_status", Json::object(), missing("status", "update_background_status")},
      {"write_execution_audit_snapshot", Json::object(), missing("snapshot", "write_execution_audit_snapshot")},
      {"save_desktop_session", Json::object(), missing("session", "save_desktop_session")},
      {"managed_gateway_save", {{"credentials", Json::object()}}, missing("settings", "managed_gateway_save")},
      {"open_desktop_auth_url", Json::object(), missing("url", "open_desktop_auth_url")},
      {"ibkr_read_snapshot", {{"port", 4002}, {"clientId", 1}, {"quoteSymbols", Json::array()}}, missing("host", "ibkr_read_snapshot")},
      {"ibkr_read_snapshot", {{"host", "h"}, {"clientId", 1}, {"quoteSymbols", Json::array()}}, missing("port", "ibkr_read_snapshot")},
      {"ibkr_read_snapshot", {{"host", "h"}, {"port", 1}, {"quoteSymbols", Json::array()}}, missing("clientId", "ibkr_read_snapshot")},
      {"ibkr_read_snapshot", {{"host", "h"}, {"port", 1}, {"clientId", 1}}, missing("quoteSymbols", "ibkr_read_snapshot")},
      {"ibkr_execute_plan", {{"onProgress", "__CHANNEL__:1"}}, missing("request", "ibkr_execute_plan")},
      {"ibkr_execute_plan", {{"request", kRequest}}, missing("onProgress", "ibkr_execute_plan")},
      {"ibkr_reconcile_orders", Json::object(), missing("request", "ibkr_reconcile_orders")},
      {"longbridge_connect", Json::object(), missing("quoteSymbols", "longbridge_connect")},
      {"longbridge_read_snapshot", Json::object(), missing("quoteSymbols", "longbridge_read_snapshot")},
      {"longbridge_execute_plan", {{"onProgress", "__CHANNEL__:1"}}, missing("request", "longbridge_execute_plan")},
      {"longbridge_reconcile_orders", Json::object(), missing("request", "longbridge_reconcile_orders")},
      {"show_desktop_notification", {{"body", "b"}}, missing("title", "show_desktop_notification")},
      {"show_desktop_notification", {{"title", "t"}}, missing("body", "show_desktop_notification")},
      {"take_page_handover", Json::object(), missing("intentIds", "take_page_handover")},

      // wrong types and ranges
      {"update_background_status", {{"status", 5}}, invalid("status", "update_background_status", "invalid type: integer `5`, expected a string")},
      {"update_background_status", {{"status", nullptr}}, invalid("status", "update_background_status", "invalid type: null, expected a string")},
      {"write_execution_audit_snapshot", {{"snapshot", "x"}},
       invalid("snapshot", "write_execution_audit_snapshot", "invalid type: string \"x\", expected struct ExecutionAuditSnapshot")},
      {"save_desktop_session", {{"session", {{"accessToken", "t"}}}}, invalid("session", "save_desktop_session", "invalid type: map, expected a string")},
      {"managed_gateway_save", {{"settings", true}}, invalid("settings", "managed_gateway_save", "invalid type: boolean `true`, expected struct Config")},
      {"managed_gateway_save", {{"settings", Json::array({"/opt/ibgateway", "paper", true, false})}, {"credentials", "pw"}},
       invalid("credentials", "managed_gateway_save", "invalid type: string \"pw\", expected struct Credentials")},
      {"open_desktop_auth_url", {{"url", Json::array()}}, invalid("url", "open_desktop_auth_url", "invalid type: sequence, expected a string")},
      {"ibkr_read_snapshot", {{"host", "h"}, {"port", 70000}, {"clientId", 1}, {"quoteSymbols", Json::array()}},
       invalid("port", "ibkr_read_snapshot", "invalid value: integer `70000`, expected u16")},
      {"ibkr_read_snapshot", {{"host", "h"}, {"port", 4002.5}, {"clientId", 1}, {"quoteSymbols", Json::array()}},
       invalid("port", "ibkr_read_snapshot", "invalid type: floating point `4002.5`, expected u16")},
      {"ibkr_read_snapshot", {{"host", "h"}, {"port", -1}, {"clientId", 1}, {"quoteSymbols", Json::array()}},
       invalid("port", "ibkr_read_snapshot", "invalid value: integer `-1`, expected u16")},
      {"ibkr_read_snapshot", {{"host", "h"}, {"port", 1}, {"clientId", 2147483648LL}, {"quoteSymbols", Json::array()}},
       invalid("clientId", "ibkr_read_snapshot", "invalid value: integer `2147483648`, expected i32")},
      {"ibkr_read_snapshot", {{"host", "h"}, {"port", 1}, {"clientId", 1}, {"account", 3}, {"quoteSymbols", Json::array()}},
       invalid("account", "ibkr_read_snapshot", "invalid type: integer `3`, expected a string")},
      {"ibkr_read_snapshot", {{"host", "h"}, {"port", 1}, {"clientId", 1}, {"quoteSymbols", {"SPY", 1}}},
       invalid("quoteSymbols", "ibkr_read_snapshot", "invalid type: integer `1`, expected a string")},
      {"ibkr_execute_plan", {{"request", 1}, {"onProgress", "__CHANNEL__:1"}},
       invalid("request", "ibkr_execute_plan", "invalid type: integer `1`, expected struct IbkrExecutionRequest")},
      {"ibkr_execute_plan", {{"request", kRequest}, {"onProgress", Json::object()}},
       invalid("onProgress", "ibkr_execute_plan", "invalid type: map, expected a string")},
      {"ibkr_reconcile_orders", {{"request", "r"}},
       invalid("request", "ibkr_reconcile_orders", "invalid type: string \"r\", expected struct IbkrOrderReconciliationRequest")},
      {"longbridge_connect", {{"quoteSymbols", "AAPL"}}, invalid("quoteSymbols", "longbridge_connect", "invalid type: string \"AAPL\", expected a sequence")},
      {"longbridge_read_snapshot", {{"quoteSymbols", nullptr}}, invalid("quoteSymbols", "longbridge_read_snapshot", "invalid type: null, expected a sequence")},
      {"longbridge_execute_plan", {{"request", kRequest}, {"onProgress", 12}},
       invalid("onProgress", "longbridge_execute_plan", "invalid type: integer `12`, expected a string")},
      {"show_desktop_notification", {{"title", 7}, {"body", "b"}},
       invalid("title", "show_desktop_notification", "invalid type: integer `7`, expected a string")},
      {"show_desktop_notification", {{"title", "t"}, {"body", nullptr}},
       invalid("body", "show_desktop_notification", "invalid type: null, expected a string")},
      {"take_page_handover", {{"intentIds", {"a", 1}}},
       invalid("intentIds", "take_page_handover", "invalid type: integer `1`, expected a string")},
      {"take_page_handover", {{"intentIds", "a"}},
       invalid("intentIds", "take_page_handover", "invalid type: string \"a\", expected a sequence")},
      {"longbridge_reconcile_orders", {{"request", false}},
       invalid("request", "longbridge_reconcile_orders", "invalid type: boolean `false`, expected struct LongbridgeOrderReconciliationRequest")},

      // progress channel texts
      {"ibkr_execute_plan", {{"request", kRequest}, {"onProgress", "7"}},
       "error: invalid channel value `7`, expected a string in the `__CHANNEL__:ID` format"},
      {"ibkr_execute_plan", {{"request", kRequest}, {"onProgress", "__CHANNEL__:abc"}},
       "error: invalid channel value `__CHANNEL__:abc`, expected a string in the `__CHANNEL__:ID` format"},
      {"ibkr_execute_plan", {{"request", kRequest}, {"onProgress", "__CHANNEL__:"}},
       "error: invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format"},
      {"longbridge_execute_plan", {{"request", kRequest}, {"onProgress", "__channel__:1"}},
       "error: invalid channel value `__channel__:1`, expected a string in the `__CHANNEL__:ID` format"},
      // the request is bound before the channel
      {"ibkr_execute_plan", {{"request", "x"}, {"onProgress", "bad"}},
       invalid("request", "ibkr_execute_plan", "invalid type: string \"x\", expected struct IbkrExecutionRequest")},
  };
  return rows;
}

// No name generator is given, so GoogleTest numbers the rows from 0 and a failure shows as
// AllCommands/CommandTable.AnswersExactly/N. Inserting a row shifts the numbers of those after it.
INSTANTIATE_TEST_SUITE_P(AllCommands, CommandTable, ::testing::ValuesIn(cases()));

// Calls each declared name with no arguments. Commands that need some answer with a missing-key
// error, which is fine here: what counts is that the handler knows the name, so that the list and
// the dispatch agree. Bridge::call also checks that each gave one answer.
TEST(CommandBridge, EveryCommandIsRecognised) {
  Bridge bridge;
  for (const auto& command : host_commands()) {
    bool handled = false;
    bridge.call(std::string(command.name), Json::object(), &handled);
    EXPECT_TRUE(handled) << command.name;
  }
}

// insert() reports false in its second value when the name is already in the set, so a name
// declared twice fails and is printed.
TEST(CommandBridge, EachNameIsDeclaredByOneArea) {
  std::set<std::string_view> names;
  for (const auto& command : host_commands()) EXPECT_TRUE(names.insert(command.name).second) << command.name;
}

// The near misses are a changed capital, an extra letter, a trailing space, an empty name and
// "open", which is a mere prefix of two real commands. None may be trimmed, folded or completed
// into a match.
TEST(CommandBridge, NamesAreExactAndCaseSensitive) {
  Bridge bridge;
  for (std::string name : {"Load_desktop_session", "load_desktop_sessions", "load_desktop_session ", "", "open"}) {
    // Starts as the wrong answer, so the check fails if the call never writes it.
    bool handled = true;
    bridge.call(name, Json::object(), &handled);
    EXPECT_FALSE(handled) << name;
    // A short name is quoted whole. The empty name leaves two spaces in a row: "Command  not
    // found".
    EXPECT_EQ(command_not_found(name), "Command " + name + " not found");
  }
}

// Outside input quoted in an error text is cut to a bounded length, whatever its size.
TEST(CommandBridge, QuotedInputIsBoundedInEveryText) {
  Bridge bridge;
  // 16 << 20 is 16,777,216 characters, far above the 1024 that a whole error text may take.
  const std::string huge(16 << 20, 'x');
  // Local to this test and hides the Case used by the table. The text is a function rather than a
  // string so that the call is made inside the loop, under the trace that names it.
  struct Case {
    std::string name;
    std::function<std::string()> text;
    std::string starts;
  };
  // The lambdas capture bridge and huge by reference, so they must be called before this test
  // returns.
  const std::vector<Case> cases = {
      {"a 10 MB command name", [&] { return command_not_found(std::string(10'000'000, 'n')); }, "Command nnnn"},
      {"a huge channel value",
       [&] {
         // Calls the handler directly instead of through Bridge::call, so the text comes without
         // the "error: " prefix and its length is that of the real message.
         auto responder = std::make_shared<FakeResponder>();
         invoke_handler(bridge.context, platform::Invocation{"ibkr_execute_plan", {{"request", kRequest}, {"onProgress", huge}},
                                                             false, responder});
         // If the input were accepted, "no error" would fail the prefix check below with a
         // readable message, where reading an empty optional would be undefined behaviour.
         return responder->error.value_or("no error");
       },
       "invalid channel value `xxxx"},
      {"a huge string where a list belongs",
       [&] {
         auto responder = std::make_shared<FakeResponder>();
         invoke_handler(bridge.context, platform::Invocation{"longbridge_connect", {{"quoteSymbols", huge}}, false, responder});
         return responder->error.value_or("no error");
       },
       "invalid args `quoteSymbols` for command `longbridge_connect`: invalid type: string \"xxxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.text();
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the whole text. A failure prints at most 200 characters, to keep a text that was not
    // cut out of the log.
    EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text.substr(0, 200);
    EXPECT_LT(text.size(), 1024u);
    // A shortened quote ends with a note that contains " bytes)". Requiring it shows that the text
    // was cut with a mark and not silently.
    EXPECT_NE(text.find(" bytes)"), std::string::npos);
  }
}

// A command that reads named arguments cannot take a raw bytes payload. The refusal is still tied
// to the key being read, here session, and uses the usual "invalid args" wrapper.
TEST(CommandBridge, BytesPayloadIsRefusedPerKey) {
  Bridge bridge;
  auto responder = std::make_shared<FakeResponder>();
  // The third member is false in the other invocations; true marks the payload as bytes, and the
  // JSON arguments are left null.
  platform::Invocation invocation{"save_desktop_session", Json(), true, responder};
  invoke_handler(bridge.context, std::move(invocation));
  EXPECT_EQ(responder->error.value_or(""),
            "invalid args `session` for command `save_desktop_session`: command save_desktop_session expected a value for key "
            "session but the IPC call used a bytes payload");
}

// The number after "__CHANNEL__:" must reach the responder as the id. Comparing the whole vector
// also proves that the channel was asked for once. The call itself ends in the IBKR "not
// available" error, so the binding happens before that answer.
TEST(CommandBridge, ChannelIsBoundToItsId) {
  Bridge bridge;
  auto responder = std::make_shared<FakeResponder>();
  platform::Invocation invocation{"ibkr_execute_plan", {{"request", kRequest}, {"onProgress", "__CHANNEL__:42"}}, false, responder};
  invoke_handler(bridge.context, std::move(invocation));
  EXPECT_EQ(responder->channel_ids, std::vector<std::uint64_t>{42});
}

// Splits one call into its two halves, before and after the blocking work runs, by queueing that
// work instead of running it.
TEST(CommandBridge, DesktopNotificationsReachTheNotifierOffTheUiThreadAndSayWhetherShown) {
  Bridge bridge;
  std::vector<std::pair<std::string, std::string>> shown;
  bool server = true;
  // Captures server by reference, so the assignment further down changes what later notifications
  // report.
  bridge.test_services.services.notify = [&](const std::string& title, const std::string& body) {
    shown.emplace_back(title, body);
    return server;
  };
  std::vector<std::function<void()>> blocking;
  // Holds the work back until the test runs it, which makes the state in between visible.
  bridge.test_services.services.run_blocking = [&](std::function<void()> work) { blocking.push_back(std::move(work)); };

  auto responder = std::make_shared<FakeResponder>();
  // Not sent through Bridge::call, which expects an answer by the time the handler returns; here
  // it is still pending.
  ASSERT_TRUE(invoke_handler(bridge.context, {"show_desktop_notification",
                                              {{"title", "Kestrova · Order submitted"}, {"body", "ABC · SPY · BUY · 1,200"}},
                                              false, responder}));
  // Nothing is shown on the calling thread: the body waits on the blocking pool.
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(responder->answers, 0);
  // Must stop the test on failure, because front() on an empty vector is undefined behaviour.
  ASSERT_EQ(blocking.size(), 1u);
  blocking.front()();
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{{"Kestrova · Order submitted", "ABC · SPY · BUY · 1,200"}}));
  ASSERT_EQ(responder->answers, 1);
  EXPECT_EQ(responder->result->dump(), "true");

  // A notifier that shows nothing is not an error: the command resolves with false. The work now
  // runs inline, so the answer is there when Bridge::call checks for it.
  server = false;
  bridge.test_services.services.run_blocking = [](std::function<void()> work) { work(); };
  EXPECT_EQ(bridge.call("show_desktop_notification", {{"title", "t"}, {"body", "b"}}), "false");
}

// The status becomes both the tooltip and the text of the first menu entry. Spaces at the ends are
// trimmed but the one before 09:35 stays.
TEST(CommandBridge, BackgroundStatusReachesTheTray) {
  Bridge bridge;
  EXPECT_EQ(bridge.call("update_background_status", {{"status", "  下一次运行 09:35  "}}), "null");
  EXPECT_EQ(bridge.host.fake_tray.tooltip, "下一次运行 09:35");
  // Guards the front() below against an empty menu.
  ASSERT_FALSE(bridge.host.fake_tray.menu.empty());
  EXPECT_EQ(bridge.host.fake_tray.menu.front().text, "下一次运行 09:35");
  // Nothing is left of " \t " after trimming, so it is refused rather than shown as a blank
  // status.
  EXPECT_EQ(bridge.call("update_background_status", {{"status", " \t "}}), "error: Background status is invalid");
  // FakeHost::tray() now returns null, and the command must turn that into an error answer.
  bridge.host.has_tray = false;
  EXPECT_EQ(bridge.call("update_background_status", {{"status", "ok"}}), "error: Background executor tray is unavailable");
}

// The flag is read through a free function, not through the bridge, while the exit request is
// recorded by this bridge's own host. The fake only stores the code, so the test process goes on,
// and the vector shows one request with code 0.
TEST(CommandBridge, ConfirmExplicitQuitSetsTheFlagAndEndsTheLoop) {
  Bridge bridge;
  EXPECT_EQ(bridge.call("confirm_explicit_quit", Json::object()), "null");
  EXPECT_TRUE(explicit_quit_confirmed());
  EXPECT_EQ(bridge.host.exit_codes, std::vector<int>{0});
}

}  // namespace
}  // namespace kestrova::app
