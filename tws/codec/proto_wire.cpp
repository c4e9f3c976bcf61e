#include "tws/codec/proto_wire.h"

#include <cstring>

namespace kestrova::tws {

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "Unknown";
}

std::string ProtoDecodeError::description() const {
  switch (kind_) {
    case Kind::InvalidVarint: return "invalid varint";
    case Kind::RecursionLimit: return "recursion limit reached";
    case Kind::InvalidWireTypeValue: return "invalid wire type value: " + std::to_string(a_);
    case Kind::InvalidKeyValue: return "invalid key value: " + std::to_string(a_);
    case Kind::InvalidTag: return "invalid tag value: 0";
    case Kind::UnexpectedWireType:
      return "invalid wire type: " + std::string(wire_type_name(static_cast<WireType>(a_))) + " (expected " +
             std::string(wire_type_name(static_cast<WireType>(b_))) + ")";
    case Kind::BufferUnderflow: return "buffer underflow";
    case Kind::DelimitedLengthExceeded: return "delimited length exceeded";
    case Kind::UnexpectedEndGroup: return "unexpected end group tag";
    case Kind::InvalidUtf8: return "invalid string value: data is not UTF-8 encoded";
  }
  return "unknown decode error";
}

std::string ProtoDecodeError::display() const {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : stack_) {
    text.append(message).append(".").append(field).append(": ");
  }
  return text + description();
}

std::string ProtoDecodeError::debug() const {
  std::string text = "DecodeError { description: \"" + description() + "\", stack: [";
  bool first = true;
  for (const auto& [message, field] : stack_) {
    if (!first) text += ", ";
    first = false;
    text.append("(\"").append(message).append("\", \"").append(field).append("\")");
  }
  return text + "] }";
}

std::expected<std::uint64_t, ProtoDecodeError> read_proto_varint(ProtoCursor& cur) {
  const std::uint8_t* p = cur.p;
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (p == cur.end) return std::unexpected(ProtoDecodeError::invalid_varint());
    const std::uint8_t byte = *p++;
    if (i == 9 && byte > 1) return std::unexpected(ProtoDecodeError::invalid_varint());
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      cur.p = p;
      return value;
    }
  }
  return std::unexpected(ProtoDecodeError::invalid_varint());
}

std::expected<ProtoKey, ProtoDecodeError> read_proto_key(ProtoCursor& cur) {
  auto key = read_proto_varint(cur);
  if (!key) return std::unexpected(key.error());
  if (*key > 0xFFFFFFFFull) return std::unexpected(ProtoDecodeError::invalid_key_value(*key));
  const std::uint64_t wire = *key & 7;
  if (wire > 5) return std::unexpected(ProtoDecodeError::invalid_wire_type_value(wire));
  const auto field = static_cast<std::uint32_t>(*key >> 3);
  if (field == 0) return std::unexpected(ProtoDecodeError::invalid_tag());
  return ProtoKey{field, static_cast<WireType>(wire)};
}

DecodeStatus skip_proto_field(WireType wire_type, std::uint32_t field, ProtoCursor& cur, std::uint32_t depth) {
  if (depth == 0) return std::unexpected(ProtoDecodeError::recursion_limit());
  std::uint64_t len = 0;
  switch (wire_type) {
    case WireType::Varint: {
      auto v = read_proto_varint(cur);
      if (!v) return std::unexpected(v.error());
      break;
    }
    case WireType::ThirtyTwoBit: len = 4; break;
    case WireType::SixtyFourBit: len = 8; break;
    case WireType::LengthDelimited: {
      auto v = read_proto_varint(cur);
      if (!v) return std::unexpected(v.error());
      len = *v;
      break;
    }
    case WireType::StartGroup:
      for (;;) {
        auto key = read_proto_key(cur);
        if (!key) return std::unexpected(key.error());
        if (key->wire_type == WireType::EndGroup) {
          if (key->field != field) return std::unexpected(ProtoDecodeError::unexpected_end_group());
          break;
        }
        auto st = skip_proto_field(key->wire_type, key->field, cur, depth - 1);
        if (!st) return st;
      }
      break;
    case WireType::EndGroup: return std::unexpected(ProtoDecodeError::unexpected_end_group());
  }
  if (len > cur.remaining()) return std::unexpected(ProtoDecodeError::buffer_underflow());
  cur.p += len;
  return {};
}

namespace {
inline DecodeStatus expect_wire(WireType actual, WireType expected) {
  if (actual != expected) return std::unexpected(ProtoDecodeError::unexpected_wire_type(actual, expected));
  return {};
}
}  // namespace

DecodeStatus merge_proto_int32(WireType wire_type, std::optional<std::int32_t>& value, ProtoCursor& cur) {
  if (auto st = expect_wire(wire_type, WireType::Varint); !st) return st;
  auto v = read_proto_varint(cur);
  if (!v) return std::unexpected(v.error());
  value = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
  return {};
}

DecodeStatus merge_proto_int64(WireType wire_type, std::optional<std::int64_t>& value, ProtoCursor& cur) {
  if (auto st = expect_wire(wire_type, WireType::Varint); !st) return st;
  auto v = read_proto_varint(cur);
  if (!v) return std::unexpected(v.error());
  value = static_cast<std::int64_t>(*v);
  return {};
}

DecodeStatus merge_proto_bool(WireType wire_type, std::optional<bool>& value, ProtoCursor& cur) {
  if (auto st = expect_wire(wire_type, WireType::Varint); !st) return st;
  auto v = read_proto_varint(cur);
  if (!v) return std::unexpected(v.error());
  value = *v != 0;
  return {};
}

DecodeStatus merge_proto_double(WireType wire_type, std::optional<double>& value, ProtoCursor& cur) {
  if (auto st = expect_wire(wire_type, WireType::SixtyFourBit); !st) return st;
  if (cur.remaining() < 8) return std::unexpected(ProtoDecodeError::buffer_underflow());
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | cur.p[i];
  cur.p += 8;
  value = std::bit_cast<double>(bits);
  return {};
}

DecodeStatus merge_proto_string(WireType wire_type, std::optional<std::string>& value, ProtoCursor& cur) {
  if (auto st = expect_wire(wire_type, WireType::LengthDelimited); !st) return st;
  auto len = read_proto_varint(cur);
  if (!len) return std::unexpected(len.error());
  if (*len > cur.remaining()) return std::unexpected(ProtoDecodeError::buffer_underflow());
  std::string_view text(reinterpret_cast<const char*>(cur.p), static_cast<std::size_t>(*len));
  if (!is_valid_utf8(text)) return std::unexpected(ProtoDecodeError::invalid_utf8());
  value.emplace(text);
  cur.p += *len;
  return {};
}

DecodeStatus merge_string_map_entry(WireType wire_type, StringMap& map, ProtoCursor& cur, std::uint32_t depth) {
  if (auto st = expect_wire(wire_type, WireType::LengthDelimited); !st) return st;
  if (depth == 0) return std::unexpected(ProtoDecodeError::recursion_limit());
  const std::uint32_t inner = depth - 1;
  auto len = read_proto_varint(cur);
  if (!len) return std::unexpected(len.error());
  if (*len > cur.remaining()) return std::unexpected(ProtoDecodeError::buffer_underflow());
  const std::size_t limit = cur.remaining() - static_cast<std::size_t>(*len);
  std::optional<std::string> key;
  std::optional<std::string> value;
  while (cur.remaining() > limit) {
    auto k = read_proto_key(cur);
    if (!k) return std::unexpected(k.error());
    DecodeStatus st;
    if (k->field == 1) st = merge_proto_string(k->wire_type, key, cur);
    else if (k->field == 2) st = merge_proto_string(k->wire_type, value, cur);
    else st = skip_proto_field(k->wire_type, k->field, cur, inner);
    if (!st) return st;
  }
  if (cur.remaining() != limit) return std::unexpected(ProtoDecodeError::delimited_length_exceeded());
  map.insert_or_assign(key.value_or(std::string()), value.value_or(std::string()));
  return {};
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
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else return false;
    if (i + need >= n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= need; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += need + 1;
  }
  return true;
}

void put_double(Bytes& out, double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

std::size_t string_map_entry_len(const std::string& key, const std::string& value) {
  std::size_t len = 0;
  if (!key.empty()) len += 1 + varint_len(key.size()) + key.size();
  if (!value.empty()) len += 1 + varint_len(value.size()) + value.size();
  return len;
}

std::size_t string_map_encoded_len(std::uint32_t field, const StringMap& map) {
  std::size_t total = 0;
  for (const auto& [key, value] : map) {
    const std::size_t len = string_map_entry_len(key, value);
    total += key_len(field) + varint_len(len) + len;
  }
  return total;
}

void encode_string_map(std::uint32_t field, const StringMap& map, Bytes& out) {
  for (const auto& [key, value] : map) {
    put_key(out, field, WireType::LengthDelimited);
    put_varint(out, string_map_entry_len(key, value));
    if (!key.empty()) {
      out.push_back(0x0A);
      put_string_bytes(out, key);
    }
    if (!value.empty()) {
      out.push_back(0x12);
      put_string_bytes(out, value);
    }
  }
}

void tag_values_to_string_map(const std::vector<std::pair<std::string, std::string>>& pairs, StringMap& map) {
  for (const auto& [tag, value] : pairs) map.insert_or_assign(tag, value);
}

}  // namespace kestrova::tws
