/*
 * Feeds raw message texts to read_bridge_message and checks which outcome each one gets: a call, a
 * refusal that carries the call's id, or a refusal without one. The tests are tables of messages
 * plus one pair of huge inputs. The last test hands the refusal and the text's size to
 * bridge_refusal_log_line and compares the line it builds in full. A row that fails an ASSERT ends
 * its whole test, so the rows after it do not run.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/bridge_message.h"

namespace kestrova::platform {
namespace {

// Every message the host receives is either a call or a refusal; a refusal carries the call's id
// whenever the id can be read, so that the call is answered.
TEST(BridgeMessage, EveryReadableIdGetsAnAnswer) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;  // "call", "answer <id>" or "drop"
    std::string reason;    // part of the refusal's reason
  };
  const std::string lone_high = R"({"kind":"invoke","id":7,"cmd":"save_desktop_session","args":{"session":"ab\ud83d"}})";
  const std::vector<Case> cases = {
      {"a call", R"({"kind":"invoke","id":1,"cmd":"c","args":{"k":[1,"x"]}})", "call", ""},
      {"raw bytes", R"({"kind":"invoke","id":2,"cmd":"c","bytes":true})", "call", ""},
      {"a lone high surrogate in an argument", lone_high, "answer 7",
       "invalid args for command `save_desktop_session`: the call could not be read: "},
      {"a lone low surrogate", R"({"kind":"invoke","id":8,"cmd":"c","args":{"s":"\ude00x"}})", "answer 8", "surrogate"},
      {"a cut emoji in the command name", R"({"kind":"invoke","id":9,"cmd":"a\ud83d","args":{}})", "answer 9",
       "the call could not be read: "},
      {"bytes that are not UTF-8", std::string(R"({"kind":"invoke","id":10,"cmd":"c","args":{"s":")") + "\xff\xfe" + "\"}}",
       "answer 10", "UTF-8"},
      {"cut off", R"({"kind":"invoke","id":11,"cmd":"c","args":{"s":)", "answer 11", ""},
      {"not an invocation", R"({"kind":"other","id":12})", "answer 12", "not an invocation"},
      {"no command", R"({"kind":"invoke","id":13,"cmd":5})", "answer 13", "names no command"},
      {"no id", R"({"kind":"invoke","cmd":"c","args":{"s":"\ud83d"}})", "drop", "unreadable"},
      {"a negative id", R"({"kind":"invoke","id":-1,"cmd":"c"})", "drop", "without a call id"},
      {"not JSON", "hello", "drop", "unreadable"},
      {"not an object", "[1,2]", "drop", "not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_bridge_message(c.text);
    if (c.expected == "call") {
      // The streamed error() is evaluated only when the assertion fails, which is also the only
      // time the result holds an error.
      ASSERT_TRUE(read) << read.error().reason;
      continue;
    }
    ASSERT_FALSE(read);
    if (c.expected == "drop") {
      EXPECT_FALSE(read.error().id);
    } else {
      // Must be an ASSERT, because the next line dereferences the id. For id 7 the text built
      // there is "answer 7".
      ASSERT_TRUE(read.error().id);
      EXPECT_EQ("answer " + std::to_string(*read.error().id), c.expected);
    }
    // Searching for an empty string succeeds at position 0, so rows with an empty reason, such as
    // the cut-off one, check only the id.
    EXPECT_NE(read.error().reason.find(c.reason), std::string::npos) << read.error().reason;
  }
}

// Huge input is quoted in part only.
TEST(BridgeMessage, QuotedInputIsBounded) {
  // The lone surrogate follows the ten million letters, in the arguments, so the name is already
  // read when the message is refused. The bound fails if the reason quotes the name whole.
  const std::string name(10'000'000, 'n');
  auto read = read_bridge_message(R"({"kind":"invoke","id":3,"cmd":")" + name + R"(","args":{"s":"\ud800"}})");
  ASSERT_FALSE(read);
  EXPECT_LT(read.error().reason.size(), 1024u);
  const std::string frame(16 << 20, 'f');
  // The bad byte comes after 16 << 20 = 16,777,216 good ones. It needs an ordinary literal, since
  // a raw string would keep \xff as four characters.
  read = read_bridge_message(R"({"kind":"invoke","id":4,"cmd":"c","args":{"s":")" + frame + "\xff\"}}");
  ASSERT_FALSE(read);
  EXPECT_LT(read.error().reason.size(), 1024u);
}

// A refused message may carry a password: neither the log's line nor the answer quotes any of it.
// The secret's letters appear in none of the fixed texts, so one byte of it found is a leak.
TEST(BridgeMessage, ARefusalQuotesNothingOfTheMessage) {
  // The search below is case-sensitive, so the capitals matter: the small v, k and y in "invoke"
  // or "gateway" do not count as a find.
  const std::string secret = "QXZJKVWY";
  struct Case {
    std::string name;
    std::string text;
    std::string log_line;  // expected whole, up to the size
  };
  // Leaves the args object and the message open. Each row that uses it adds the credentials and
  // closes all three levels with its own braces.
  const std::string save = R"({"kind":"invoke","id":5,"cmd":"save_managed_gateway_settings","args":{"settings":{"mode":"paper"},)";
  const std::string save_line = R"(Bridge message refused: unreadable (command "save_managed_gateway_settings", )";
  const std::vector<Case> cases = {
      {"a lone high surrogate after the secret", save + R"("credentials":{"password":")" + secret + R"(\ud800"}}})",
       save_line},
      {"a lone low surrogate after the secret", save + R"("credentials":{"password":")" + secret + R"(\udc00x"}}})",
       save_line},
      {"bytes that are not UTF-8 after the secret", save + R"("credentials":{"password":")" + secret + "\xff\"}}}", save_line},
      {"a control character after the secret", save + R"("credentials":{"password":")" + secret + "\x01\"}}}", save_line},
      {"the secret before the command", R"({"kind":"invoke","id":6,"args":{"password":")" + secret + R"(\ud800"},"cmd":"x"})",
       "Bridge message refused: unreadable (command none, "},
      {"the secret without an id", R"({"kind":"invoke","cmd":"save","args":{"password":")" + secret + R"(\ud800"}})",
       R"(Bridge message refused: unreadable (command "save", )"},
      {"the secret in an invocation without an id", R"({"kind":"invoke","cmd":"save","args":{"password":")" + secret + R"("}})",
       R"(Bridge message refused: no call id (command "save", )"},
      {"the secret in another kind of message", R"({"kind":")" + secret + R"(","id":7,"cmd":"save"})",
       R"(Bridge message refused: not an invocation (command "save", )"},
      {"the secret as a bare string", "\"" + secret + "\"", "Bridge message refused: not an object (command none, "},
      {"the secret cut off", R"({"kind":"invoke","id":8,"cmd":"save","args":{"password":")" + secret,
       R"(Bridge message refused: unreadable (command "save", )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_bridge_message(c.text);
    // Guards the error() calls below, which are undefined on a result that holds a call.
    ASSERT_FALSE(read);
    const std::string line = bridge_refusal_log_line(read.error(), c.text.size());
    // The secret as a bare string is 8 letters and 2 quotes, so its line ends in "(command none,
    // 10 bytes)".
    EXPECT_EQ(line, c.log_line + std::to_string(c.text.size()) + " bytes)");
    for (char byte : secret) {
      EXPECT_EQ(line.find(byte), std::string::npos) << line;
      EXPECT_EQ(read.error().reason.find(byte), std::string::npos) << read.error().reason;
    }
  }
}

}  // namespace
}  // namespace kestrova::platform
