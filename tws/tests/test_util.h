/*
 * Turns hex text into bytes and back and joins byte strings, so tests can write wire data as
 * readable text and compare it the same way.
 */
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tws/codec/proto_wire.h"

namespace kestrova::tws::testing {

// "41 50 49 00" -> bytes; blanks are ignored.
inline Bytes hex(std::string_view text) {
  Bytes out;
  // -1 means no high digit is waiting. A lone digit left at the end is dropped, so "41 5" gives
  // the single byte 0x41.
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// Pairs are upper case with one space between them and none at the ends, so the result compares
// directly with a literal.
inline std::string to_hex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace kestrova::tws::testing
