/*
 * Holds the quote reader's out-of-line parts: key and text reads that record failures in the
 * Reader, and a repeated int32 read that accepts packed and single values.
 */
#include "openapi/proto_wire.h"

namespace kestrova::openapi::wire {

bool Reader::key(std::uint32_t& tag, WireType& wt) {
  base::proto::Key k{};
  if (!take(base::proto::read_key(cur_), k)) return false;
  tag = k.field;
  wt = k.wire_type;
  return true;
}

bool Reader::text(std::string& out) {
  std::string_view view;
  if (!take(base::proto::read_text(cur_), view)) return false;
  out.assign(view);
  return true;
}

bool read_repeated_i32(Reader& r, WireType wt, std::vector<std::int32_t>& out) {
  if (wt == WireType::LengthDelimited) {
    std::size_t len;
    if (!r.length(len)) return false;
    // Bytes that must remain after the run: with 10 left and len 3, reading stops at 7. A varint
    // crossing that point fails in end_delimited.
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
