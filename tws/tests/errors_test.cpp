/*
 * Pins the exact texts that errors and notices produce, in the display form meant for users and in
 * the debug form that names the variant and its payload, together with the number, time and
 * quoting helpers they use. The expected strings are written out in full, so a change of wording,
 * escaping or punctuation fails here. Two tests feed in texts of 16 MiB to hold the rule that a
 * long text is cut to its start plus its total size. Another fixes what clone_tws_error preserves
 * and what it reduces to plain text.
 */
#include <gtest/gtest.h>

#include "tws/codec/errors.h"
#include "tws/codec/notices.h"

namespace kestrova::tws {
namespace {

TEST(TwsErrorDisplay, FixedTexts) {
  // Payloads convert to TwsError on their own, so a row may hold a Notice, an IoError or a decode
  // error directly and still goes through the same display().
  struct Case {
    TwsError error;
    std::string text;
  };
  // Some texts depend on optional parts. A Utf8Error with a length names the bad bytes, as with
  // 0xFF at index 1; without one, as with a three-byte character that stops after two bytes, it
  // reports an incomplete sequence. A RequestArgumentError puts the text of its inner error after
  // the quoted input, and nothing when there is none.
  const std::vector<Case> cases = {
      {TwsError::ServerVersion{103, 100, "models support"}, "server version 103 required, got 100: models support"},
      {TwsError::Parse{0, "current_time", "timestamp was not in range"},
       "parse error: 0 - current_time - timestamp was not in range"},
      {poison_to_tws_error(), "Mutex poison error: poisoned lock: another task failed inside"},
      {TwsError::Simple{"x"}, "error occurred: x"},
      {TwsError::InvalidArgument{"Request ID required"}, "InvalidArgument: Request ID required"},
      {TwsError::ConnectionReset{}, "ConnectionReset"},
      {TwsError::NotImplemented{}, "not implemented"},
      {TwsError::ConnectionFailed{}, "ConnectionFailed"},
      {TwsError::Cancelled{}, "Cancelled"},
      {TwsError::Shutdown{}, "Shutdown"},
      {TwsError::EndOfStream{}, "EndOfStream"},
      {TwsError::UnexpectedEndOfStream{}, "UnexpectedEndOfStream"},
      {TwsError::AlreadySubscribed{}, "AlreadySubscribed"},
      {TwsError::ConnectionRejected{"server may be rejecting connections from this host: eof"},
       "connection rejected: server may be rejecting connections from this host: eof"},
      {TwsError::UnexpectedResponse{"ResponseMessage { i: 0, fields: [\"5\"], raw_bytes: None }"},
       "UnexpectedResponse: ResponseMessage { i: 0, fields: [\"5\"], raw_bytes: None }"},
      {Notice{2104, "m", std::nullopt, ""}, "[2104] m"},
      {IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"}, "failed to fill whole buffer"},
      {IntParseError{IntParseError::Kind::InvalidDigit}, "invalid digit found in string"},
      {Utf8Error{{0x61, 0xFF}, 1, 1}, "invalid utf-8 sequence of 1 bytes from index 1"},
      {Utf8Error{{0xE2, 0x82}, 0, std::nullopt}, "incomplete utf-8 byte sequence from index 0"},
      {TimeParseError{TimeParseError::Kind::InvalidComponent, "hour"}, "the 'hour' component could not be parsed"},
      {TimeParseError{TimeParseError::Kind::ComponentRange, "month"}, "month was not in range"},
      {TwsError::HistoricalParseError{RequestArgumentError{RequestArgumentError::Kind::BarSize, "7 mins", {}}},
       "HistoricalParseError: Invalid BarSize input '7 mins'"},
      {TwsError::HistoricalParseError{RequestArgumentError{RequestArgumentError::Kind::Duration, "x D",
                                                           IntParseError{IntParseError::Kind::InvalidDigit}}},
       "HistoricalParseError: Invalid Duration input 'x D' invalid digit found in string"},
      {ProtoDecodeError::buffer_underflow(), "protobuf decode error: failed to decode Protobuf message: buffer underflow"},
  };
  // The debug form is printed on failure because it names the variant, which the display text
  // often does not.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text) << c.error.debug();
}

TEST(TwsErrorDisplay, UnsupportedTimeZoneAdvice) {
  // The quotes in the name show where escaping applies: the message and the code sample escape
  // them, while the environment setting shows the name unescaped.
  const std::string text = TwsError(TwsError::UnsupportedTimeZone{"Mars \"Standard\""}).display();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // What follows the backtick up to "::register_timezone_alias" is not pinned.
  EXPECT_EQ(text.rfind("unrecognized IB Gateway timezone \"Mars \\\"Standard\\\"\"; register a mapping with `", 0), 0u)
      << text;
  EXPECT_NE(text.find("::register_timezone_alias(\"Mars \\\"Standard\\\"\", \"<IANA-name>\")` before connecting, or set "
                      "`DIVOD_TIMEZONE_ALIASES=Mars \"Standard\"=<IANA-name>` in the environment. "),
            std::string::npos)
      << text;
}

// What a peer sent is quoted in part only: a 16 MiB field makes a text of a few hundred bytes, in
// both forms, that still shows the field's start and size.
TEST(TwsErrorDisplay, APeersHugeValueIsQuotedInPart) {
  const std::string huge(16 * 1024 * 1024, '7');
  // For such values the cut comes after 200 bytes, and the number in brackets is the size of the
  // whole value: 16 * 1024 * 1024 = 16777216.
  const std::string start = std::string(200, '7') + "… (16777216 bytes)";
  const TwsError parse(TwsError::Parse{1, huge, "number too large to fit in target type"});
  EXPECT_EQ(parse.display(), "parse error: 1 - " + start + " - number too large to fit in target type");
  EXPECT_EQ(parse.debug(), "Parse(1, \"" + start + "\", \"number too large to fit in target type\")");
  const TwsError zone(TwsError::UnsupportedTimeZone{huge});
  EXPECT_EQ(zone.display().rfind("unrecognized IB Gateway timezone \"" + start + "\"; register", 0), 0u);
  // The advice repeats the zone name three times. Cut to 220 bytes each, they take 660, well under
  // the limit; one uncut copy would exceed it.
  EXPECT_LT(zone.display().size(), 2048u);
  EXPECT_EQ(zone.debug(), "UnsupportedTimeZone(\"" + start + "\")");
}

// A notice's text reaches the user as the peer wrote it up to 512 bytes (quotes, new lines and all,
// nothing added); a longer one shows its start and size, in the error's text and in both of the
// notice's own forms, so that a notice of 16 MiB never makes a text of 16 MiB.
TEST(NoticeDisplay, OrdinaryTextsWholeAndHugeOnesInPart) {
  // Has quotes, a line break and characters of several bytes, which display must pass through
  // unchanged and debug must escape.
  const std::string ordinary =
      "Order rejected - reason:YOUR ORDER IS NOT ACCEPTED. IN ORDER TO OBTAIN THE DESIRED POSITION YOUR EQUITY "
      "WITH LOAN VALUE [1234.56 USD] MUST EXCEED THE INITIAL MARGIN [5678.90 USD]\n\"quoted\" 中文";
  // The limit counts bytes and not characters: "é" takes two, so two plus 510 gives exactly 512,
  // the longest text still shown whole.
  const std::string at_limit = "é" + std::string(kNoticeTextLimit - 2, 'a');
  const std::string huge = std::string(16 * 1024 * 1024, 'r');
  struct Case {
    std::string message;
    std::string shown;
  };
  // The rows around the limit show that the cut never splits a character. With 511 letters and
  // then "é" the text has 513 bytes, and byte 512 would be the first half of "é", so only 511
  // bytes are kept. With "é" in front, the cut falls between letters and all 512 are kept.
  const std::vector<Case> cases = {
      {"", ""},
      {ordinary, ordinary},
      {at_limit, at_limit},
      {at_limit + "b", "é" + std::string(kNoticeTextLimit - 2, 'a') + "… (513 bytes)"},
      {"é" + std::string(kNoticeTextLimit, 'a'), "é" + std::string(kNoticeTextLimit - 2, 'a') + "… (514 bytes)"},
      {std::string(kNoticeTextLimit - 1, 'a') + "é", std::string(kNoticeTextLimit - 1, 'a') + "… (513 bytes)"},
      {huge, std::string(kNoticeTextLimit, 'r') + "… (16777216 bytes)"},
  };
  for (const auto& c : cases) {
    // The same text goes into the message and the reject JSON, so the debug check covers the
    // cutting of both.
    const Notice notice{201, c.message, std::nullopt, c.message};
    // Names the failing row by the start of its text, so a huge row does not flood the output.
    SCOPED_TRACE(c.shown.substr(0, 40));
    EXPECT_EQ(notice.display(), "[201] " + c.shown);
    EXPECT_EQ(TwsError(notice).display(), "[201] " + c.shown);
    // The text is cut first and quoted afterwards, so added escapes do not count towards the
    // limit.
    EXPECT_EQ(notice.debug(), "Notice { code: 201, message: " + debug_quote(c.shown) +
                                  ", error_time: None, advanced_order_reject_json: " + debug_quote(c.shown) + " }");
    EXPECT_EQ(TwsError(notice).debug(), "Notice(" + notice.debug() + ")");
    // Read from the peer, the notice shows the same and keeps no more of a text than it shows: it is
    // copied to every listener and waiting request.
    const Notice read = build_notice(ErrorMessageFields{std::nullopt, c.message, c.message, -1, 201});
    EXPECT_EQ(read.display(), notice.display());
    EXPECT_EQ(read.debug(), notice.debug());
    EXPECT_EQ(TwsError(read).display(), notice.display());
    // For the huge row each kept text is 532 bytes, so the notice holds at most 1064 instead of 32
    // MiB.
    EXPECT_LE(read.message.size() + read.advanced_order_reject_json.size(), 2 * c.shown.size());
  }
}

TEST(TwsErrorDebug, VariantNameAndPayload) {
  EXPECT_EQ(TwsError(TwsError::ServerVersion{103, 100, "models support"}).debug(),
            "ServerVersion(103, 100, \"models support\")");
  // A variant without payload prints its bare name, with no brackets.
  EXPECT_EQ(TwsError(TwsError::ConnectionReset{}).debug(), "ConnectionReset");
  // The word appears twice because the outer one is the variant and the inner one is the payload's
  // own debug form.
  EXPECT_EQ(TwsError(Notice{1, "m", std::nullopt, ""}).debug(),
            "Notice(Notice { code: 1, message: \"m\", error_time: None, advanced_order_reject_json: \"\" })");
  auto decode = ProtoDecodeError::invalid_utf8();
  // Records the message and the field in which decoding failed; the pair appears in the stack of
  // the debug text.
  decode.push("ErrorMessage", "error_msg");
  EXPECT_EQ(TwsError(decode).debug(),
            "ProtobufDecode(DecodeError { description: \"invalid string value: data is not UTF-8 encoded\", stack: "
            "[(\"ErrorMessage\", \"error_msg\")] })");
}

TEST(TwsErrorCopy, FollowsTheDeliveryRules) {
  // A time parse error does not survive copying as its own type. It becomes a Simple error holding
  // its display text, so code that tests the type must do so on the original.
  const TwsError time_error(TimeParseError{TimeParseError::Kind::InvalidComponent, "hour"});
  const TwsError copy = clone_tws_error(time_error);
  ASSERT_TRUE(copy.is<TwsError::Simple>());
  EXPECT_EQ(copy.display(), "error occurred: the 'hour' component could not be parsed");

  const TwsError io(IoError{IoErrorKind::ConnectionReset, "reset by peer"});
  const TwsError io_copy = clone_tws_error(io);
  // I/O errors and, below, decode errors with their stack are copied in full and compare equal.
  EXPECT_EQ(io_copy, io);

  auto decode = ProtoDecodeError::invalid_varint();
  decode.push("A", "b");
  const TwsError pd(decode);
  EXPECT_EQ(clone_tws_error(pd), pd);
  // Both positions in the variant are pinned, so inserting or moving an alternative before index
  // 22 fails here.
  EXPECT_EQ(TwsError::Variant().index(), 0u);
  EXPECT_EQ(pd.index(), 22u);
}

TEST(Formatting, RealsAndTimes) {
  // Reals are written in plain decimal without exponent or trailing ".0", however large or small:
  // 1e21 becomes a one and 21 zeros.
  EXPECT_EQ(format_f64(100.0), "100");
  EXPECT_EQ(format_f64(0.5), "0.5");
  EXPECT_EQ(format_f64(10.0), "10");
  EXPECT_EQ(format_f64(1e21), "1000000000000000000000");
  EXPECT_EQ(format_f64(1e-7), "0.0000001");
  EXPECT_EQ("Invalid x: " + format_f64(5) + " (must be between " + format_f64(0.5) + " and " + format_f64(10) + ")",
            "Invalid x: 5 (must be between 0.5 and 10)");
  using std::chrono::milliseconds;
  using std::chrono::sys_time;
  // Whole seconds are written without a fraction; 123 ms past the second gives ".123".
  EXPECT_EQ(format_utc(sys_time<milliseconds>(milliseconds(0))), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_utc(sys_time<milliseconds>(milliseconds(1704205800123))), "2024-01-02T14:30:00.123Z");
  // A quote, a backslash and a line break each become a two-character escape, and the result gets
  // surrounding quotes.
  EXPECT_EQ(debug_quote("a\"b\\\n"), "\"a\\\"b\\\\\\n\"");
}

}  // namespace
}  // namespace kestrova::tws
