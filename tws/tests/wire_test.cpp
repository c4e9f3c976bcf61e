/*
 * Pins the wire format from both sides: encoders are compared with literal hex, and decoders are
 * fed hand-built payloads. Incoming data is followed from a byte stream, through the splitter that
 * cuts it into payloads, to a message whose field 0 is the type and whose cursor the field readers
 * advance. Malformed input must come back as an error value or a defined fallback. Fallible
 * results are checked with ASSERT before they are dereferenced, because a failed ASSERT leaves the
 * test at once.
 */
#include <gtest/gtest.h>

#include "tws/codec/requests.h"
#include "tws/codec/wire.h"
#include "tws/tests/test_util.h"

namespace kestrova::tws {
namespace {
using testing::hex;
using testing::to_hex;

// Builds what is inside a frame, a four-byte big-endian id and then the body. The length prefix is
// left out because decode_frame takes a payload that has already been split off.
Bytes payload(std::uint32_t id, const Bytes& body) {
  Bytes out;
  put_be32(out, id);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// "API" and a NUL take four bytes, the big-endian length 9 takes four, and "v213..225" takes nine,
// which makes 17. The length counts the version text alone.
TEST(Handshake, IsTheSeventeenBytesOfTheVersionRange) {
  EXPECT_EQ(to_hex(encode_handshake(kMinClientVersion, kMaxClientVersion)),
            "41 50 49 00 00 00 00 09 76 32 31 33 2E 2E 32 32 35");
}

// The id 0x010F is 271, and 08 is the protobuf tag for field 1 as a varint. Framing adds the
// length 6, four bytes of id and two of body. Client id 0 is still written out, and -1 is
// sign-extended to 64 bits, so its varint takes ten bytes.
TEST(Handshake, StartApiCarriesTheClientId) {
  EXPECT_EQ(to_hex(encode_start_api(7)), "00 00 01 0F 08 07");
  EXPECT_EQ(to_hex(encode_frame(encode_start_api(7))), "00 00 00 06 00 00 01 0F 08 07");
  EXPECT_EQ(to_hex(encode_start_api(0)), "00 00 01 0F 08 00");
  EXPECT_EQ(to_hex(encode_start_api(-1)), "00 00 01 0F 08 FF FF FF FF FF FF FF FF FF 01");
}

TEST(Handshake, ReplyIsATextBodyWithoutId) {
  // The explicit length 33 keeps the embedded NULs, at which a plain C string would end. The
  // literal is split after the first \0 because the digits that follow would otherwise be read as
  // part of an octal escape.
  const auto reply = decode_handshake_reply(testing::text_bytes(std::string("213\0" "20240102 09:30:00 US/Eastern\0", 33)));
  EXPECT_EQ(reply.fields, (std::vector<std::string>{"213", "20240102 09:30:00 US/Eastern"}));
  EXPECT_FALSE(reply.raw_bytes);
  EXPECT_EQ(reply.i, 0u);
}

struct TextCase {
  const char* body_hex;
  std::vector<std::string> fields;
};

TEST(DecodeFrame, TextBodiesSplitAtEveryNul) {
  // The leading "4" in each expectation is the id from the payload header, put in front of the
  // body's fields. A final NUL ends the last field without opening an empty one, so "61 00" and
  // "61" decode alike, while two NULs in a row do give an empty field. Literals are split after
  // \xBD where an "a" follows, since "a" would extend the hex escape.
  const std::vector<TextCase> cases = {
      {"34 00", {"4", "4"}},
      {"61 00 00 62 00", {"4", "a", "", "b"}},
      {"61", {"4", "a"}},
      {"", {"4"}},
      {"FF 61 00", {"4", "\xEF\xBF\xBD" "a"}},             // a bad byte becomes U+FFFD
      {"E2 82 00", {"4", "\xEF\xBF\xBD"}},                 // a cut sequence is one U+FFFD
      {"C3 A9 00", {"4", "\xC3\xA9"}},
      {"F0 9F 98 61", {"4", "\xEF\xBF\xBD" "a"}},                     // cut four-byte sequence
      {"ED A0 80", {"4", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},  // surrogate: three
      {"C0 80", {"4", "\xEF\xBF\xBD\xEF\xBF\xBD"}},                 // overlong: two
  };
  for (const auto& c : cases) {
    auto message = decode_frame(payload(4, hex(c.body_hex)));
    ASSERT_TRUE(message) << c.body_hex;
    EXPECT_EQ(message->fields, c.fields) << c.body_hex;
    EXPECT_FALSE(message->raw_bytes) << c.body_hex;
  }
}

TEST(DecodeFrame, ProtobufBodiesKeepTheirBytes) {
  // Ids above 200 mark a protobuf body, and field 0 gets the id less 200, so 204 becomes "4". The
  // body is kept as raw bytes and adds no fields.
  auto message = decode_frame(payload(204, hex("08 01")));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->fields, std::vector<std::string>{"4"});
  EXPECT_EQ(message->raw_bytes, hex("08 01"));

  auto empty = decode_frame(payload(201, {}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->fields, std::vector<std::string>{"1"});
  // An empty protobuf body is present but empty, which keeps it distinct from a text message,
  // where raw_bytes has no value.
  ASSERT_TRUE(empty->raw_bytes);
  EXPECT_TRUE(empty->raw_bytes->empty());
}

TEST(DecodeFrame, IdBoundaryAndNegativeIds) {
  // 200 itself is still on the text side: nothing is subtracted and no raw bytes are kept.
  auto two_hundred = decode_frame(payload(200, {}));
  ASSERT_TRUE(two_hundred);
  EXPECT_FALSE(two_hundred->raw_bytes);
  EXPECT_EQ(two_hundred->fields, std::vector<std::string>{"200"});
  EXPECT_EQ(response_message_type(*two_hundred), IncomingMessageId::NotValid);

  // The id is read as a signed 32-bit number, so 0xFFFFFFFE is -2, the value that maps to
  // Shutdown.
  auto negative = decode_frame(payload(0xFFFFFFFE, hex("61 00")));
  ASSERT_TRUE(negative);
  EXPECT_FALSE(negative->raw_bytes);
  EXPECT_EQ(negative->fields, (std::vector<std::string>{"-2", "a"}));
  EXPECT_EQ(response_message_type(*negative), IncomingMessageId::Shutdown);
}

TEST(DecodeFrame, PayloadShorterThanTheIdIsRefused) {
  // Zero and three bytes both fall short of the four-byte id.
  for (const auto& bytes : {Bytes{}, hex("00 00 01")}) {
    auto message = decode_frame(bytes);
    ASSERT_FALSE(message);
    const auto* io = message.error().get_if<TwsError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.kind, IoErrorKind::InvalidData);
  }
}

TEST(ResponseMessageType, ReadsFieldZero) {
  struct Case {
    std::vector<std::string> fields;
    IncomingMessageId expected;
  };
  // Numbers without a message type, text that is no number, a value too large for 32 bits and a
  // missing field 0 all give NotValid instead of an error. A plus sign or leading zero is
  // accepted, so "+9" and "09" both mean 9.
  const std::vector<Case> cases = {
      {{""}, IncomingMessageId::NotValid},   {{"-"}, IncomingMessageId::NotValid},
      {{"+"}, IncomingMessageId::NotValid},  {{"0"}, IncomingMessageId::NotValid},
      {{"22"}, IncomingMessageId::NotValid}, {{"48"}, IncomingMessageId::NotValid},
      {{"60"}, IncomingMessageId::NotValid}, {{"112"}, IncomingMessageId::NotValid},
      {{"x1"}, IncomingMessageId::NotValid}, {{}, IncomingMessageId::NotValid},
      {{"-3"}, IncomingMessageId::NotValid}, {{"99999999999"}, IncomingMessageId::NotValid},
      {{"+9"}, IncomingMessageId::NextValidId}, {{"09"}, IncomingMessageId::NextValidId},
      {{"-2"}, IncomingMessageId::Shutdown}, {{"111"}, IncomingMessageId::UpdateConfigResponse},
      {{"59"}, IncomingMessageId::CommissionsReport},
  };
  for (const auto& c : cases) {
    ResponseMessage m;
    m.fields = c.fields;
    EXPECT_EQ(response_message_type(m), c.expected) << (c.fields.empty() ? "<none>" : c.fields[0]);
  }
  EXPECT_EQ(incoming_message_name(IncomingMessageId::NextValidId), "NextValidId");
  EXPECT_EQ(outgoing_message_name(OutgoingMessageId::RequestIds), "RequestIds");
  EXPECT_EQ(outgoing_message_name(static_cast<OutgoingMessageId>(30)), "");
}

TEST(FieldReaders, NextIntReportsTheEndAndBadNumbers) {
  ResponseMessage m;
  m.fields = {"12"};
  EXPECT_EQ(next_int(m).value(), 12);
  // Reading past the end leaves the cursor where it is, and the error carries that cursor, here 1.
  auto end = next_int(m);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), TwsError(TwsError::Parse{1, "", "expected int and found end of message"}));
  EXPECT_EQ(m.i, 1u);

  struct Case {
    const char* text;
    const char* message;
  };
  // A field that fails to parse is still consumed: the cursor moves from 1 to 2, and the error
  // reports 2, the position after the bad field. The two long numbers lie one step outside the
  // 32-bit range at either end.
  for (const Case c : {Case{"", "cannot parse integer from empty string"}, Case{"1x", "invalid digit found in string"},
                       Case{"2147483648", "number too large to fit in target type"},
                       Case{"-2147483649", "number too small to fit in target type"},
                       Case{"-", "invalid digit found in string"}}) {
    ResponseMessage bad;
    bad.fields = {"4", c.text};
    bad.i = 1;
    auto r = next_int(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TwsError(TwsError::Parse{2, c.text, c.message}));
    EXPECT_EQ(bad.i, 2u);
  }
  ResponseMessage s;
  s.fields = {"a"};
  EXPECT_EQ(next_string(s).value(), "a");
  // The two spaces between the dashes surround the offending text, which is empty at the end of a
  // message.
  EXPECT_EQ(next_string(s).error().display(), "parse error: 1 -  - expected string and found end of message");
}

TEST(ResponseMessageDebug, ShowsCursorFieldsAndBytes) {
  // Raw bytes print in decimal, and their absence prints as None.
  auto message = decode_frame(payload(204, hex("08 01")));
  EXPECT_EQ(message->debug(), "ResponseMessage { i: 0, fields: [\"4\"], raw_bytes: Some([8, 1]) }");
  auto text = decode_frame(payload(4, hex("61 00")));
  EXPECT_EQ(text->debug(), "ResponseMessage { i: 0, fields: [\"4\", \"a\"], raw_bytes: None }");
}

// The bounded debug form is the debug form through bounded_quote, at any limit, made without the
// whole text: a 16 MiB frame gives a line of about the limit.
TEST(ResponseMessageDebug, BoundedFormIsTheBoundedQuoteOfTheWholeForm) {
  // The samples cover short raw bytes, text with a quote, a newline and a three-byte character, a
  // long field with the cursor moved on, and long raw bytes. At 200 the two long ones are cut,
  // while 2048 holds any of the four whole.
  const std::vector<ResponseMessage> messages = {
      *decode_frame(payload(204, hex("08 01 ff 00"))),
      *decode_frame(payload(4, hex("61 00 22 0a e4 b8 ad 00"))),
      ResponseMessage{{"1", std::string(300, 'x'), "y"}, std::nullopt, 2},
      ResponseMessage{{"204"}, Bytes(300, 0xAB), 0},
  };
  for (const auto& message : messages) {
    const std::string whole = message.debug();
    for (const std::size_t limit : {0u, 10u, 29u, 30u, 31u, 200u, 2048u}) {
      EXPECT_EQ(message.bounded_debug(limit), bounded_quote(whole, limit)) << whole << " at " << limit;
    }
    EXPECT_EQ(message.bounded_debug(), bounded_quote(whole));
  }
  // The byte count expected in the tail is that of the whole form: 16777216 bytes at five
  // characters, less the last ", ", make 83886078, and the text around them adds 62, giving
  // 83886140.
  const ResponseMessage huge{{"201"}, Bytes(16 * 1024 * 1024, 0xFF), 0};
  const std::string line = huge.bounded_debug(kLoggedMessageLimit);
  EXPECT_EQ(line.rfind("ResponseMessage { i: 0, fields: [\"201\"], raw_bytes: Some([255, 255, ", 0), 0u);
  // "255, " for every byte but the last: five characters a byte.
  EXPECT_EQ(line.substr(line.size() - 20), "… (83886140 bytes)");
  // The allowance of 32 leaves room for the 20-byte tail, in which the ellipsis alone takes three
  // bytes.
  EXPECT_LT(line.size(), kLoggedMessageLimit + 32);
}

TEST(FrameSplitter, ReassemblesFramesFedInPieces) {
  const Bytes stream = testing::concat({encode_frame(hex("00 00 00 04 61 00")), encode_frame({}),
                                        encode_frame(hex("00 00 00 D1 08 01"))});
  // The stream is 24 bytes long. Chunks of 1 and 3 cut through length headers, the second chunk of
  // 7 completes two frames at once, and 100 delivers everything in one feed.
  for (std::size_t chunk : {1u, 3u, 7u, 100u}) {
    FrameSplitter splitter;
    std::vector<Bytes> frames;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      const std::size_t n = std::min(chunk, stream.size() - at);
      splitter.feed(ByteView(stream).subspan(at, n));
      // One feed can complete several frames, so next() is called until it returns an empty
      // optional, meaning more bytes are needed. A zero-length frame comes back as a present but
      // empty value and does not end the loop.
      for (;;) {
        auto next = splitter.next();
        ASSERT_TRUE(next);
        if (!*next) break;
        frames.push_back(**next);
      }
    }
    ASSERT_EQ(frames.size(), 3u) << chunk;
    EXPECT_EQ(frames[0], hex("00 00 00 04 61 00"));
    EXPECT_TRUE(frames[1].empty());
    EXPECT_EQ(frames[2], hex("00 00 00 D1 08 01"));
    EXPECT_EQ(splitter.buffered(), 0u);
  }
}

TEST(FrameSplitter, AnnouncedLengthAboveTheCapIsAProtocolError) {
  FrameSplitter splitter;
  splitter.feed(hex("FF FF FF FF 00"));
  auto next = splitter.next();
  ASSERT_FALSE(next);
  const auto* io = next.error().get_if<TwsError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.kind, IoErrorKind::InvalidData);
  EXPECT_LT(splitter.buffered(), 16u);  // nothing was allocated for the announced size
  // These four bytes would be a valid header for an empty frame on a fresh splitter, so the
  // refusal shows that the earlier failure persists.
  splitter.feed(hex("00 00 00 00"));
  EXPECT_FALSE(splitter.next());  // stays failed: the stream is out of step

  // The cap is inclusive: 0x01000000, or 16777216, is accepted and one more is refused.
  const std::uint8_t at_cap[4] = {0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(frame_length_from_header(std::span<const std::uint8_t, 4>(at_cap)).value(), kMaxFrameLength);
  const std::uint8_t above[4] = {0x01, 0x00, 0x00, 0x01};
  EXPECT_FALSE(frame_length_from_header(std::span<const std::uint8_t, 4>(above)));
}

}  // namespace
}  // namespace kestrova::tws
