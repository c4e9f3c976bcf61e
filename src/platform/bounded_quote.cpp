/*
 * Steps the cut back over UTF-8 continuation bytes, so that a character lying across the limit is
 * dropped whole, never split.
 */
#include "platform/bounded_quote.h"

namespace kestrova::platform {

std::string bounded_quote(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return std::string(text.substr(0, cut)) + "… (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace kestrova::platform
