// The quote codec's layer over the shared wire level: a one-pass reader with the decode rules and
// failure texts of the quote messages, and two-pass writers (size, then one allocation).
// Used by the message codecs only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/proto_wire.h"
#include "openapi/error.h"
#include "openapi/packet.h"

namespace kestrova::openapi::wire {

using base::proto::WireType;

inline constexpr std::uint32_t kRecursionLimit = 100;
// What the elements of repeated and map fields may take in memory for one body. A few wire bytes can
// make an element of hundreds of bytes; a body beyond this budget is refused instead of exhausting
// memory. Real replies stay far below it.
inline constexpr std::size_t kDecodedElementBudget = std::size_t{256} * 1024 * 1024;

// Reads one body. Every read returns false on failure with the error recorded; the caller adds its
// (message, field) pair while the failure travels outwards.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> body) : cur_(body) {}

  std::size_t remaining() const { return cur_.remaining(); }
  bool at_end() const { return remaining() == 0; }

  bool fail(std::string description) {
    error_.description = std::move(description);
    return false;
  }
  bool fail(const base::proto::WireError& error) { return fail(error.description()); }
  // Records the field a failure happened in; returns `ok` unchanged.
  bool field(bool ok, std::string_view message, std::string_view field_name) {
    if (!ok) error_.path.emplace_back(message, field_name);
    return ok;
  }
  ProtobufDecodeError take_error() { return std::move(error_); }

  // The wire level's reads; a failure is recorded with its text.
  template <class T>
  bool take(base::proto::WireResult<T> result, T& out) {
    if (!result) return fail(result.error());
    out = std::move(*result);
    return true;
  }
  bool varint(std::uint64_t& out) { return take(base::proto::read_varint(cur_), out); }
  bool key(std::uint32_t& tag, WireType& wt);
  bool check_wire_type(WireType expected, WireType actual) {
    auto st = base::proto::expect_wire_type(actual, expected);
    return st ? true : fail(st.error());
  }
  bool length(std::size_t& out) { return take(base::proto::read_length(cur_), out); }  // fits in what is left
  bool text(std::string& out);                                                         // length, bytes, UTF-8 check
  // Only a group needs depth left; its fields are skipped one level deeper.
  bool skip(std::uint32_t tag, WireType wt) {
    auto st = base::proto::skip_field(cur_, {tag, wt}, budget_, base::proto::DepthCheck::GroupsOnly);
    return st ? true : fail(st.error());
  }
  bool enter() {  // one nesting level
    if (budget_ == 0) return fail("recursion limit reached");
    --budget_;
    return true;
  }
  void leave() { ++budget_; }
  bool charge(std::size_t bytes) {  // memory of one more list element or map entry
    if (bytes > memory_left_) return fail("decoded message too large");
    memory_left_ -= bytes;
    return true;
  }
  bool end_delimited(std::size_t limit) {
    if (remaining() != limit) return fail("delimited length exceeded");
    return true;
  }

 private:
  base::proto::Cursor cur_;
  std::uint32_t budget_ = kRecursionLimit;
  std::size_t memory_left_ = kDecodedElementBudget;
  ProtobufDecodeError error_;
};

// ---- scalar and text fields ----

inline bool read_u64(Reader& r, WireType wt, std::uint64_t& out) {
  return r.check_wire_type(WireType::Varint, wt) && r.varint(out);
}
inline bool read_i64(Reader& r, WireType wt, std::int64_t& out) {
  std::uint64_t v;
  if (!read_u64(r, wt, v)) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}
inline bool read_i32(Reader& r, WireType wt, std::int32_t& out) {
  std::uint64_t v;
  if (!read_u64(r, wt, v)) return false;
  out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return true;
}
inline bool read_u32(Reader& r, WireType wt, std::uint32_t& out) {
  std::uint64_t v;
  if (!read_u64(r, wt, v)) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}
inline bool read_bool(Reader& r, WireType wt, bool& out) {
  std::uint64_t v;
  if (!read_u64(r, wt, v)) return false;
  out = v != 0;
  return true;
}
template <class E>
bool read_enum(Reader& r, WireType wt, E& out) {
  std::int32_t v;
  if (!read_i32(r, wt, v)) return false;
  out = static_cast<E>(v);
  return true;
}

inline bool read_string(Reader& r, WireType wt, std::string& out) {
  return r.check_wire_type(WireType::LengthDelimited, wt) && r.text(out);
}
inline bool read_repeated_string(Reader& r, WireType wt, std::vector<std::string>& out) {
  if (!r.check_wire_type(WireType::LengthDelimited, wt)) return false;
  std::string s;
  if (!r.text(s) || !r.charge(sizeof(std::string))) return false;
  out.push_back(std::move(s));
  return true;
}
// Packed (one length-delimited run) or one varint per occurrence.
bool read_repeated_i32(Reader& r, WireType wt, std::vector<std::int32_t>& out);

// ---- nested messages ----
// A message type T is decodable when `bool merge_field(Reader&, T&, std::uint32_t tag, WireType)` is
// found for it; merge_field returns r.skip(tag, wt) for tags outside its table.

template <class T>
bool merge_body(Reader& r, T& msg, std::size_t limit) {
  while (r.remaining() > limit) {
    std::uint32_t tag;
    WireType wt;
    if (!r.key(tag, wt)) return false;
    if (!merge_field(r, msg, tag, wt)) return false;
  }
  return r.end_delimited(limit);
}

// Merges a length-delimited message into `msg` (the wire type was checked).
template <class T>
bool merge_nested(Reader& r, T& msg) {
  if (!r.enter()) return false;
  std::size_t len;
  if (!r.length(len)) return false;
  const bool ok = merge_body(r, msg, r.remaining() - len);
  r.leave();
  return ok;
}

template <class T>
bool read_message(Reader& r, WireType wt, T& msg) {
  return r.check_wire_type(WireType::LengthDelimited, wt) && merge_nested(r, msg);
}
template <class T>
bool read_optional_message(Reader& r, WireType wt, std::optional<T>& msg) {
  if (!r.check_wire_type(WireType::LengthDelimited, wt)) return false;
  if (!msg) msg.emplace();
  return merge_nested(r, *msg);
}
template <class T>
bool read_repeated_message(Reader& r, WireType wt, std::vector<T>& out) {
  if (!r.check_wire_type(WireType::LengthDelimited, wt) || !r.charge(sizeof(T))) return false;
  T msg{};
  if (!merge_nested(r, msg)) return false;
  out.push_back(std::move(msg));
  return true;
}

// map<string, T> with a message value: one entry per occurrence; a repeated key replaces the value.
template <class T>
bool read_map_message(Reader& r, WireType wt, std::map<std::string, T>& out) {
  if (!r.check_wire_type(WireType::LengthDelimited, wt)) return false;
  if (!r.enter()) return false;
  std::size_t len;
  if (!r.length(len)) return false;
  const std::size_t limit = r.remaining() - len;
  std::string key;
  T value{};
  while (r.remaining() > limit) {
    std::uint32_t tag;
    WireType ewt;
    if (!r.key(tag, ewt)) return false;
    bool ok;
    if (tag == 1) ok = read_string(r, ewt, key);
    else if (tag == 2) ok = read_message(r, ewt, value);
    else ok = r.skip(tag, ewt);
    if (!ok) return false;
  }
  if (!r.end_delimited(limit)) return false;
  r.leave();
  if (!r.charge(sizeof(std::pair<const std::string, T>) + 4 * sizeof(void*))) return false;  // one tree node
  out.insert_or_assign(std::move(key), std::move(value));
  return true;
}

template <class T>
std::expected<T, ProtobufDecodeError> decode_top(std::span<const std::uint8_t> body) {
  Reader r(body);
  T msg{};
  while (!r.at_end()) {
    std::uint32_t tag;
    WireType wt;
    if (!r.key(tag, wt) || !merge_field(r, msg, tag, wt)) return std::unexpected(r.take_error());
  }
  return msg;
}

// ---- writing ----

struct SizeSink {
  std::size_t size = 0;
  void push_back(std::uint8_t) { ++size; }
  void bytes(const void*, std::size_t n) { size += n; }
};

struct BufferSink {
  Bytes& out;
  void push_back(std::uint8_t b) { out.push_back(b); }
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }
};

using base::proto::put_key;
using base::proto::put_varint;

// A text field; written always for list elements, else only when not empty.
template <class S>
void put_string(S& s, std::uint32_t tag, std::string_view text, bool always = false) {
  if (text.empty() && !always) return;
  put_key(s, tag, WireType::LengthDelimited);
  put_varint(s, text.size());
  s.bytes(text.data(), text.size());
}
template <class S>
void put_u64(S& s, std::uint32_t tag, std::uint64_t v) {
  if (v == 0) return;
  put_key(s, tag, WireType::Varint);
  put_varint(s, v);
}
// int32 and enum: a negative value is sign-extended to ten bytes.
template <class S>
void put_i32(S& s, std::uint32_t tag, std::int32_t v) {
  put_u64(s, tag, base::proto::int32_wire(v));
}
template <class S>
void put_i64(S& s, std::uint32_t tag, std::int64_t v) {
  put_u64(s, tag, static_cast<std::uint64_t>(v));
}
template <class S>
void put_bool(S& s, std::uint32_t tag, bool v) {
  put_u64(s, tag, v ? 1 : 0);
}
template <class S, class E>
void put_packed_enum(S& s, std::uint32_t tag, const std::vector<E>& values) {
  if (values.empty()) return;
  SizeSink run;
  for (E v : values) put_varint(run, base::proto::int32_wire(static_cast<std::int32_t>(v)));
  put_key(s, tag, WireType::LengthDelimited);
  put_varint(s, run.size);
  for (E v : values) put_varint(s, base::proto::int32_wire(static_cast<std::int32_t>(v)));
}
template <class S>
void put_string_map(S& s, std::uint32_t tag, const std::map<std::string, std::string>& map) {
  for (const auto& [k, v] : map) {
    SizeSink entry;
    put_string(entry, 1, k);
    put_string(entry, 2, v);
    put_key(s, tag, WireType::LengthDelimited);
    put_varint(s, entry.size);
    put_string(s, 1, k);
    put_string(s, 2, v);
  }
}

// Computes the exact length, allocates once, writes.
template <class T>
Bytes encode_message(const T& msg) {
  SizeSink size;
  emit(size, msg);
  Bytes out;
  out.reserve(size.size);
  BufferSink sink{out};
  emit(sink, msg);
  return out;
}

// ---- debug text ----

class DebugStruct {
 public:
  DebugStruct(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  std::string& field(std::string_view name) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    return out_;
  }
  void finish() {
    if (!first_) out_ += " }";
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace kestrova::openapi::wire
