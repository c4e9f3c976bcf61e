// Prints how fast whole quote packets are decoded: frame -> packet -> protocol message -> client values.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string_view>

#include "openapi/packet.h"
#include "openapi/quote_proto.h"
#include "openapi/quote_types.h"

namespace {

using namespace kestrova::openapi;
namespace qp = kestrova::openapi::quote_proto;

// Writes a base-128 varint: seven bits a byte, lowest group first, with the top bit set on each
// byte but the last. For example 300 becomes 0xAC 0x02. Zero skips the loop and still gives one
// byte, 0x00.
void varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps only the low eight bits, so the higher ones are not lost but come out in
    // later rounds after the shift.
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
// The key is the tag shifted by three with wire type 0, so tag 12 gives 0x60. A zero value is
// written out too, not left out as a default.
void vi(Bytes& out, std::uint32_t tag, std::uint64_t v) {
  varint(out, tag << 3);
  varint(out, v);
}
// Wire type 2 carries both strings and nested messages: key, byte length, then the bytes. Tag 1
// with "AAPL.US" starts 0x0A 0x07.
void ld(Bytes& out, std::uint32_t tag, const Bytes& content) {
  varint(out, (tag << 3) | 2);
  varint(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}
void str(Bytes& out, std::uint32_t tag, std::string_view s) { ld(out, tag, Bytes(s.begin(), s.end())); }

Bytes push_quote_body() {
  Bytes b;
  str(b, 1, "AAPL.US");
  vi(b, 2, 123456789);
  str(b, 3, "189.53");
  str(b, 4, "188.10");
  str(b, 5, "190.25");
  str(b, 6, "187.02");
  vi(b, 7, 1704445200);
  vi(b, 8, 52345678);
  str(b, 9, "9912345678.915");
  vi(b, 11, 0);
  vi(b, 12, 300);
  str(b, 13, "56859.00");
  return b;
}

// Each candlestick is built in its own buffer first, because its length must be written ahead of
// its bytes. Repeating tag 2 makes the list; a count of 0 leaves only the symbol.
Bytes candlestick_body(int count) {
  Bytes b;
  str(b, 1, "AAPL.US");
  for (int i = 0; i < count; ++i) {
    Bytes c;
    str(c, 1, "189.53");
    str(c, 2, "188.10");
    str(c, 3, "187.02");
    str(c, 4, "190.25");
    vi(c, 5, 1234567 + i);
    str(c, 6, "233456789.125");
    vi(c, 7, 1704412800 + 60 * i);
    vi(c, 8, 0);
    ld(b, 2, c);
  }
  return b;
}

Bytes gzip(const Bytes& data) {
  z_stream zs{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of the zlib ones.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the stream's settings, so it is asked for after deflateInit2. A buffer
  // this large lets one deflate call with Z_FINISH take the whole input.
  Bytes out(deflateBound(&zs, data.size()) + 64);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // The buffer had worst-case size, so it is cut to the bytes deflate wrote.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The header is five bytes: 0x03, the command, then the body length as three bytes, highest first.
// A body of 300 bytes gives 0, 1, 44; lengths from 16 MiB up do not fit.
Bytes push_frame(std::uint8_t command, const Bytes& body) {
  Bytes f = {0x03, command, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
             static_cast<std::uint8_t>(body.size())};
  f.reserve(f.size() + body.size());
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// Here the header has ten bytes and the length sits in the last three, again highest byte first.
// The flags share the first byte with 0x02, so 0x20 gives 0x22.
Bytes response_frame(std::uint8_t flags, std::uint8_t command, const Bytes& body) {
  Bytes f = {static_cast<std::uint8_t>(0x02 | flags), command, 0, 0, 0, 42, 0,
             static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
             static_cast<std::uint8_t>(body.size())};
  f.reserve(f.size() + body.size());
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// The frame is built once before the loop, so only decoding and conversion are timed.
void BM_QuotePush(benchmark::State& state) {
  const Bytes frame = push_frame(101, push_quote_body());
  for (auto _ : state) {
    auto packet = decode_packet(frame);
    auto msg = qp::decode_push_quote(std::get<PushPacket>(*packet).body);
    auto quote = convert_push_quote(std::move(*msg));
    benchmark::DoNotOptimize(quote);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_QuotePush);

void BM_CandlestickReply(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool compressed = state.range(1) != 0;
  const Bytes body = candlestick_body(count);
  // Flag 0x20 goes with the gzip body only; the two must change together.
  const Bytes frame = compressed ? response_frame(0x20, 19, gzip(body)) : response_frame(0, 19, body);
  for (auto _ : state) {
    auto packet = decode_packet(frame);
    auto msg = qp::decode_security_candlestick_response(std::get<ResponsePacket>(*packet).body);
    std::size_t converted = 0;
    // Moving the candlesticks out is fine because msg is decoded anew in each iteration. Each
    // successful conversion adds one, which keeps the results in use.
    for (auto& c : msg->candlesticks) converted += convert_candlestick(std::move(c)).has_value();
    benchmark::DoNotOptimize(converted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  // Items are candlesticks here, not packets, so the rows for 1 and 1000 can be compared per
  // candlestick.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  // The byte rate above counts the frame as sent; this counter gives the body size before gzip, so
  // the compression can be read from the two.
  state.counters["inflated_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_CandlestickReply)->ArgNames({"candlesticks", "gzip"})->Args({1, 0})->Args({1000, 0})->Args({1000, 1});

// Uses the same frame as BM_QuotePush, so the difference between the two is the cost of message
// decoding and conversion.
void BM_PacketOnly(benchmark::State& state) {
  const Bytes frame = push_frame(101, push_quote_body());
  for (auto _ : state) benchmark::DoNotOptimize(decode_packet(frame));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PacketOnly);

}  // namespace

BENCHMARK_MAIN();
