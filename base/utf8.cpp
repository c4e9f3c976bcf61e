/*
 * Decodes UTF-8 one sequence at a time: the lead byte sets the number of continuation bytes and
 * the range of the first, and each continuation byte then adds six bits. Both whole-text functions
 * walk by the length read_utf8 returns, which is at least 1 and never passes the end, so their
 * loops finish.
 */
#include "base/utf8.h"

namespace kestrova::base {

Utf8Step read_utf8(std::string_view text, std::size_t at) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char c = s[at];
  if (c < 0x80) return {c, 1, true};
  // Continuation bytes after the lead, and the range of the first one (which rules out overlong
  // forms, surrogates and values above U+10FFFF).
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    value = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // The default step consumes one byte, so a stray continuation byte is skipped alone.
    return {};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // The k bytes before this position fit, so only they are consumed. In E2 28 the failure comes
    // at k = 1, and 28 is read afresh as "(".
    if (at + k >= n) return {0, k, false};
    const unsigned char next = s[at + k];
    if (next < (k == 1 ? lo : 0x80) || next > (k == 1 ? hi : 0xBF)) return {0, k, false};
    // E4 B8 AD goes 0x4, 0x138, 0x4E2D.
    value = (value << 6) | (next & 0x3F);
  }
  return {value, need + 1, true};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = read_utf8(text, at);
    if (!step.valid) return false;
    at += step.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  // Only a first guess: one bad byte grows to three.
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // A run of ASCII is taken as it is, at once.
    std::size_t end = at;
    while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
    if (end > at) {
      out.append(text.substr(at, end - at));
      at = end;
      continue;
    }
    const Utf8Step step = read_utf8(text, at);
    if (step.valid) out.append(text.substr(at, step.length));
    else out.append(kReplacementCharacter);
    at += step.length;
  }
  return out;
}

}  // namespace kestrova::base
