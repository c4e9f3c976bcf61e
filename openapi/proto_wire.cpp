#include "openapi/proto_wire.h"

namespace kestrova::openapi::wire {

std::string_view wire_type_name(WireType wt) {
  switch (wt) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

bool Reader::varint(std::uint64_t& out) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ == size_) return fail("invalid varint");
    const std::uint8_t b = data_[pos_++];
    if (i == 9 && b > 1) return fail("invalid varint");
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      out = v;
      return true;
    }
  }
  return fail("invalid varint");
}

bool Reader::key(std::uint32_t& tag, WireType& wt) {
  std::uint64_t k;
  if (!varint(k)) return false;
  if (k > 0xFFFFFFFFull) return fail("invalid key value: " + std::to_string(k));
  const auto w = static_cast<std::uint8_t>(k & 7);
  if (w > 5) return fail("invalid wire type value: " + std::to_string(w));
  const auto t = static_cast<std::uint32_t>(k >> 3);
  if (t == 0) return fail("invalid tag value: 0");
  tag = t;
  wt = static_cast<WireType>(w);
  return true;
}

bool Reader::check_wire_type(WireType expected, WireType actual) {
  if (expected == actual) return true;
  return fail("invalid wire type: " + std::string(wire_type_name(actual)) + " (expected " +
              std::string(wire_type_name(expected)) + ")");
}

bool Reader::length(std::size_t& out) {
  std::uint64_t len;
  if (!varint(len)) return false;
  if (len > remaining()) return fail("buffer underflow");
  out = static_cast<std::size_t>(len);
  return true;
}

bool Reader::skip(std::uint32_t tag, WireType wt) {
  std::uint64_t len = 0;
  switch (wt) {
    case WireType::Varint: {
      std::uint64_t ignored;
      if (!varint(ignored)) return false;
      break;
    }
    case WireType::SixtyFourBit: len = 8; break;
    case WireType::ThirtyTwoBit: len = 4; break;
    case WireType::LengthDelimited:
      if (!varint(len)) return false;
      break;
    case WireType::StartGroup: {
      if (!enter()) return false;
      for (;;) {
        std::uint32_t inner_tag;
        WireType inner_wt;
        if (!key(inner_tag, inner_wt)) return false;
        if (inner_wt == WireType::EndGroup) {
          if (inner_tag != tag) return fail("unexpected end group tag");
          break;
        }
        if (!skip(inner_tag, inner_wt)) return false;
      }
      leave();
      break;
    }
    case WireType::EndGroup: return fail("unexpected end group tag");
  }
  if (len > remaining()) return fail("buffer underflow");
  pos_ += static_cast<std::size_t>(len);
  return true;
}

bool read_string_value(Reader& r, std::string& out) {
  std::size_t len;
  if (!r.length(len)) return false;
  const auto* p = r.take(len);
  std::string_view text(reinterpret_cast<const char*>(p), len);
  if (!is_valid_utf8(text)) return r.fail("invalid string value: data is not UTF-8 encoded");
  out.assign(text);
  return true;
}

bool read_repeated_i32(Reader& r, WireType wt, std::vector<std::int32_t>& out) {
  if (wt == WireType::LengthDelimited) {
    std::size_t len;
    if (!r.length(len)) return false;
    const std::size_t limit = r.remaining() - len;
    while (r.remaining() > limit) {
      std::uint64_t v;
      if (!r.varint(v) || !r.charge(sizeof(std::int32_t))) return false;
      out.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
    }
    return r.end_delimited(limit);
  }
  if (!r.check_wire_type(WireType::Varint, wt)) return false;
  std::uint64_t v;
  if (!r.varint(v) || !r.charge(sizeof(std::int32_t))) return false;
  out.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
  return true;
}

}  // namespace kestrova::openapi::wire
