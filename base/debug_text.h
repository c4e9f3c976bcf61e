#pragma once
// Texts as a derived debug rendering shows them, for the error models and trace lines of the codecs.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova::base {

// Between double quotes, with double quotes and backslashes escaped, \n \r \t \0 by name, and the
// other control characters (C0, DEL and the C1 range U+0080 to U+009F) as \u{hex}.
std::string debug_quote(std::string_view text);

// Outside input placed in an error or log text: as it is up to `limit` bytes, else its first bytes
// (cut at a character boundary) followed by "… (N bytes)", so that a huge input never makes a huge
// text.
std::string bounded_quote(std::string_view text, std::size_t limit = 200);

// The bounded_quote of a text written piece by piece: it keeps the first bytes only and counts the
// rest, so that the text of a huge input (a debug form of a 16 MiB frame) is never made whole.
class BoundedText {
 public:
  explicit BoundedText(std::size_t limit = 200) : limit_(limit) {}
  BoundedText& operator+=(std::string_view piece);
  // The same as bounded_quote(all pieces, limit).
  std::string str() const;

 private:
  std::size_t limit_;
  std::size_t size_ = 0;
  std::string start_;  // the first limit_ + 1 bytes at most: the cut looks at the byte after the limit
};

}  // namespace kestrova::base
