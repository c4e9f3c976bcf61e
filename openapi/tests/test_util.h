/*
 * Builds test inputs as byte vectors: the first namespace makes, joins, prints and gzips Bytes,
 * and pb on top of it encodes protobuf fields, where str goes through ld, and ld and vi put a key
 * before their content.
 */
#pragma once

#include <zlib.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "openapi/packet.h"

namespace kestrova::openapi::testing {

inline Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// "0a 02 65 6e"
inline std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

inline Bytes gzip(const Bytes& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream; with room for its bound, the single Z_FINISH call
  // below completes the output.
  Bytes out(deflateBound(&zs, data.size()) + 64);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace kestrova::openapi::testing

namespace kestrova::openapi::testing::pb {

inline Bytes varint(std::uint64_t v) {
  Bytes out;
  // Low seven bits go first, with the high bit set while more follow: 300 becomes ac 02.
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
  return out;
}
// Tag 3 with wire type 2 gives 3 << 3 | 2 = 26, the byte 1a.
inline Bytes key(std::uint32_t tag, int wt) { return varint((std::uint64_t{tag} << 3) | static_cast<unsigned>(wt)); }
inline Bytes vi(std::uint32_t tag, std::uint64_t v) { return concat({key(tag, 0), varint(v)}); }
inline Bytes ld(std::uint32_t tag, const Bytes& content) {
  return concat({key(tag, 2), varint(content.size()), content});
}
inline Bytes str(std::uint32_t tag, std::string_view text) { return ld(tag, bytes_of(text)); }

}  // namespace kestrova::openapi::testing::pb
