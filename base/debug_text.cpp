/*
 * Makes input bytes fit for error and log texts, either quoted with escapes or cut to a limit. The
 * one-shot cut goes through BoundedText, whose appends store a short prefix and a total count,
 * from which str() builds the result.
 */
#include "base/debug_text.h"

#include <cstdio>

namespace kestrova::base {

namespace {
void append_escape(std::string& out, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", value);
  out += buf;
}
}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_escape(out, c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          append_escape(out, static_cast<unsigned char>(text[i + 1]));  // a C1 control character
          ++i;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string bounded_quote(std::string_view text, std::size_t limit) {
  BoundedText out(limit);
  out += text;
  return out.str();
}

BoundedText& BoundedText::operator+=(std::string_view piece) {
  size_ += piece.size();
  // The size check keeps the subtraction from wrapping once the prefix is full.
  if (start_.size() <= limit_) start_.append(piece.substr(0, limit_ + 1 - start_.size()));
  return *this;
}

std::string BoundedText::str() const {
  if (size_ <= limit_) return start_;
  // With limit 2, "aé" and more text, start_[2] is a continuation byte, so cut drops to 1 and "a"
  // remains.
  std::size_t cut = limit_;
  while (cut > 0 && (static_cast<unsigned char>(start_[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return start_.substr(0, cut) + "… (" + std::to_string(size_) + " bytes)";
}

}  // namespace kestrova::base
