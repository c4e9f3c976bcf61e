/*
 * Checks the packet codec against frames written out byte by byte, and by encoding requests and
 * decoding them again. `encode_request_packet` builds request frames, while `decode_packet` turns
 * bytes into a variant holding a request, a response or a push, or fails. The low four bits of the
 * first byte give the kind (1, 2 or 3), 0x10 marks a signature and 0x20 a gzip body. Numbers are
 * big-endian, and the three-byte length counts the body as sent, without the 24 signature bytes
 * that may follow it. `sample_signature` and `trailer` describe the same signature and must be
 * changed together.
 */
#include "openapi/packet.h"

#include <gtest/gtest.h>

#include "openapi/tests/test_util.h"

namespace kestrova::openapi {
namespace {

using testing::bytes;
using testing::concat;
using testing::gzip;
using testing::hex;

// The nonce and the signature use separate value ranges, so swapping or shifting them would show
// in a comparison.
PacketSignature sample_signature() {
  PacketSignature s;
  for (int i = 0; i < 8; ++i) s.nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  for (int i = 0; i < 16; ++i) s.signature[i] = static_cast<std::uint8_t>(0xB0 + i);
  return s;
}

// The wire form of `sample_signature`: 8 nonce bytes, then 16 signature bytes.
Bytes trailer() {
  Bytes t;
  for (int i = 0; i < 8; ++i) t.push_back(static_cast<std::uint8_t>(0xA0 + i));
  for (int i = 0; i < 16; ++i) t.push_back(static_cast<std::uint8_t>(0xB0 + i));
  return t;
}

TEST(PacketCodec, EncodesRequestGolden) {
  RequestPacket req{6, 1, 30000, bytes({0x0A, 0x01, 0x41}), std::nullopt};
  auto frame = encode_request_packet(req);
  ASSERT_TRUE(frame);
  // 30000 is 0x7530, sent as `75 30`. The 11 header bytes and 3 body bytes make the 14 checked
  // below.
  EXPECT_EQ(hex(*frame), "01 06 00 00 00 01 75 30 00 00 03 0a 01 41");
  EXPECT_EQ(frame->size(), 14u);
}

TEST(PacketCodec, EncodesSignedRequestWithTrailerAndRoundTrips) {
  RequestPacket req{19, 0xDEADBEEF, 0xFFFF, bytes({1, 2}), sample_signature()};
  auto frame = encode_request_packet(req);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, concat({bytes({0x11, 19, 0xDE, 0xAD, 0xBE, 0xEF, 0xFF, 0xFF, 0, 0, 2, 1, 2}), trailer()}));
  // 11 header bytes and 24 signature bytes make 35, plus the 2 body bytes.
  EXPECT_EQ(frame->size(), 2u + 35u);
  auto decoded = decode_packet(*frame);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<RequestPacket>(*decoded), req);

  RequestPacket plain{6, 1, 30000, bytes({7, 8, 9}), std::nullopt};
  auto back = decode_packet(*encode_request_packet(plain));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<RequestPacket>(*back), plain);
}

TEST(PacketCodec, EncoderRefusesBodyBeyondTwentyFourBits) {
  // One byte more than three length bytes can express. It has to be refused, since a length cut to
  // 24 bits would describe a different frame.
  RequestPacket req{11, 1, 10000, Bytes(kMaxPacketBodySize + 1), std::nullopt};
  auto frame = encode_request_packet(req);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().body_size, kMaxPacketBodySize + 1);
  req.body.resize(kMaxPacketBodySize);
  auto ok = encode_request_packet(req);
  ASSERT_TRUE(ok);
  // In a request the length sits at offsets 8 to 10. `ff ff ff` shows that the largest size is
  // still accepted and fills the field.
  EXPECT_EQ(hex(Bytes(ok->begin() + 8, ok->begin() + 11)), "ff ff ff");
}

TEST(PacketCodec, DecodesResponseGolden) {
  // A response header has 10 bytes: kind, command, four bytes of request id, one status byte and
  // three of length. Here 0x0B is command 11, and `00 00 01 02` is request 258.
  auto decoded = decode_packet(bytes({0x02, 0x0B, 0x00, 0x00, 0x01, 0x02, 0x07, 0x00, 0x00, 0x02, 0x08, 0x01}));
  ASSERT_TRUE(decoded);
  const auto& r = std::get<ResponsePacket>(*decoded);
  EXPECT_EQ(r.command, 11);
  EXPECT_EQ(r.request_id, 0x0102u);
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.body, bytes({0x08, 0x01}));
  EXPECT_FALSE(r.signature);
}

TEST(PacketCodec, DecodesPushGolden) {
  // A push has neither request id nor status, so the length follows the command directly and the
  // header is 5 bytes long.
  auto decoded = decode_packet(bytes({0x03, 0x65, 0x00, 0x00, 0x03, 0x0A, 0x01, 0x41}));
  ASSERT_TRUE(decoded);
  const auto& p = std::get<PushPacket>(*decoded);
  EXPECT_EQ(p.command, 101);
  EXPECT_EQ(p.body, bytes({0x0A, 0x01, 0x41}));
}

struct FrameCase {
  const char* name;
  Bytes frame;
  bool ok;
};

TEST(PacketCodec, HeaderAndLengthEdgeCases) {
  // The shortest frames are 5 bytes for a push, 10 for a response and 11 for a request, each tried
  // with one byte less as well. The frames of kinds 4 and 15 are long enough for any header, so
  // only the kind can fail them. In the last case the length is 65536: a reader that dropped its
  // top byte would see 0 and accept the frame.
  const std::vector<FrameCase> cases = {
      {"empty frame", {}, false},
      {"push of exactly 5 bytes", bytes({0x03, 0x65, 0, 0, 0}), true},
      {"push of 4 bytes", bytes({0x03, 0x65, 0, 0}), false},
      {"response of 9 bytes", bytes({0x02, 1, 0, 0, 0, 1, 0, 0, 0}), false},
      {"response of 10 bytes", bytes({0x02, 1, 0, 0, 0, 1, 0, 0, 0, 0}), true},
      {"request of 10 bytes", bytes({0x01, 1, 0, 0, 0, 1, 0, 0, 0, 0}), false},
      {"request of 11 bytes", bytes({0x01, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0}), true},
      {"length 4 with 3 body bytes", bytes({0x03, 0x65, 0, 0, 4, 1, 2, 3}), false},
      {"trailing bytes without signed flag", bytes({0x03, 0x65, 0, 0, 1, 9, 0xEE, 0xEE}), true},
      {"kind 0", bytes({0x00, 1, 0, 0, 0}), false},
      {"kind 4", bytes({0x04, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
      {"kind 15", bytes({0x0F, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
      {"bits 6 and 7 ignored", bytes({0xC3, 0x65, 0, 0, 0}), true},
      {"length beyond 16 bits", bytes({0x03, 0x65, 0x01, 0x00, 0x00}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_packet(c.frame).has_value(), c.ok) << c.name;
}

TEST(PacketCodec, TrailingBytesAreIgnored) {
  auto decoded = decode_packet(bytes({0x03, 0x65, 0, 0, 1, 9, 0xEE, 0xEE}));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<PushPacket>(*decoded).body, bytes({9}));
}

TEST(PacketCodec, SignedPushNeedsFullTrailer) {
  const Bytes frame = concat({bytes({0x13, 0x66, 0, 0, 2, 0x11, 0x22}), trailer()});
  ASSERT_EQ(frame.size(), 5u + 26u);
  auto decoded = decode_packet(frame);
  ASSERT_TRUE(decoded);
  const auto& p = std::get<PushPacket>(*decoded);
  EXPECT_EQ(p.body, bytes({0x11, 0x22}));
  ASSERT_TRUE(p.signature);
  EXPECT_EQ(*p.signature, sample_signature());

  // With 23 of the 24 signature bytes left, the frame has to fail instead of being read as
  // unsigned with bytes to spare.
  const Bytes short_frame(frame.begin(), frame.end() - 1);
  EXPECT_FALSE(decode_packet(short_frame));
}

TEST(PacketCodec, CompressedBodyIsInflated) {
  const Bytes body = testing::bytes_of(std::string(500, 'q'));
  const Bytes z = gzip(body);
  ASSERT_LT(z.size(), body.size());
  // The length is that of the compressed bytes, not of the 500 they inflate to. The casts are
  // needed because the list holds ints, and braces do not allow narrowing from `size_t`.
  Bytes frame = bytes({0x23, 0x65, 0, static_cast<int>(z.size() >> 8), static_cast<int>(z.size() & 0xFF)});
  frame.insert(frame.end(), z.begin(), z.end());
  auto decoded = decode_packet(frame);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<PushPacket>(*decoded).body, body);

  // 0x33: signed and compressed; the trailer follows the compressed bytes.
  Bytes signed_frame = frame;
  // 0x33 is push (3) with the signed (0x10) and compressed (0x20) bits. The length stays as it
  // was, so the body uses up the frame and nothing remains for the signature until it is appended.
  signed_frame[0] = 0x33;
  EXPECT_FALSE(decode_packet(signed_frame));  // no trailer
  const Bytes t = trailer();
  signed_frame.insert(signed_frame.end(), t.begin(), t.end());
  auto with_trailer = decode_packet(signed_frame);
  ASSERT_TRUE(with_trailer);
  EXPECT_EQ(std::get<PushPacket>(*with_trailer).body, body);
  EXPECT_EQ(*std::get<PushPacket>(*with_trailer).signature, sample_signature());

  // A response with a compressed body.
  Bytes response = bytes({0x22, 19, 0, 0, 0, 5, 0, 0, static_cast<int>(z.size() >> 8), static_cast<int>(z.size() & 0xFF)});
  response.insert(response.end(), z.begin(), z.end());
  auto r = decode_packet(response);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<ResponsePacket>(*r).body, body);
}

TEST(PacketCodec, MalformedGzipFails) {
  const Bytes z = gzip(testing::bytes_of("hello quote"));
  // Gzip ends with 8 bytes of checksum and length. Cutting 4 of them leaves the compressed data
  // whole, so this fails only if the reader insists on the complete ending.
  Bytes truncated(z.begin(), z.end() - 4);
  Bytes corrupt = z;
  corrupt[z.size() / 2] ^= 0xFF;
  Bytes not_gzip = testing::bytes_of("plainly not gzip");
  // The empty body is included because the compressed flag promises a gzip stream, and zero bytes
  // are not one.
  for (const Bytes& body : {truncated, corrupt, not_gzip, Bytes{}}) {
    Bytes frame = bytes({0x23, 0x65, 0, 0, static_cast<int>(body.size())});
    frame.insert(frame.end(), body.begin(), body.end());
    EXPECT_FALSE(decode_packet(frame)) << hex(body);
  }
}

TEST(PacketCodec, InflationIsCappedAtSixteenMebibytes) {
  // The cap is inclusive: exactly this size passes, one byte more fails.
  const Bytes exactly(kMaxInflatedBodySize, 0);
  auto ok = gunzip_packet_body(gzip(exactly));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), kMaxInflatedBodySize);

  const Bytes over(kMaxInflatedBodySize + 1, 0);
  const Bytes bomb = gzip(over);
  EXPECT_LT(bomb.size(), 64u * 1024);  // a small frame that would inflate past the cap
  // Passed as a copy because `bomb` is needed again for the frame below, which checks that
  // `decode_packet` applies the same cap.
  EXPECT_FALSE(gunzip_packet_body(Bytes(bomb)));

  Bytes frame = bytes({0x23, 0x65, static_cast<int>(bomb.size() >> 16), static_cast<int>((bomb.size() >> 8) & 0xFF),
                       static_cast<int>(bomb.size() & 0xFF)});
  frame.insert(frame.end(), bomb.begin(), bomb.end());
  EXPECT_FALSE(decode_packet(frame));
}

TEST(PacketCodec, BytesAfterGzipStreamAreIgnored) {
  Bytes z = gzip(testing::bytes_of("abc"));
  // A byte after the end of the stream neither fails the call nor shows up in the output.
  z.push_back(0x42);
  auto inflated = gunzip_packet_body(std::move(z));
  ASSERT_TRUE(inflated);
  EXPECT_EQ(*inflated, testing::bytes_of("abc"));
}

}  // namespace
}  // namespace kestrova::openapi
