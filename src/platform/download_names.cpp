/*
 * Pure string work on download names: the page's suggestion is reduced to one plain file name,
 * from which move_into_download_folder derives numbered candidates until one is free.
 */
#include "platform/download_names.h"

namespace kestrova::platform {
namespace {

// Leaves room under Linux's usual 255-byte name limit for the number added later: " (10000)" makes
// 200 bytes 208.
constexpr std::size_t kMaxNameBytes = 200;
constexpr std::size_t kMaxExtensionBytes = 16;

// The length of `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::size_t cut_at_character(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // text[end] is the first byte dropped; while it is a continuation byte, its character began
  // earlier, so the cut moves back.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

}  // namespace

bool is_page_download_uri(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view text(uri);
  return text.starts_with("blob:kestrova://app/");
}

std::string safe_download_name(std::string_view suggested) {
  std::string name;
  name.reserve(suggested.size());
  for (char c : suggested) {
    const auto byte = static_cast<unsigned char>(c);
    name.push_back(c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F ? '_' : c);
  }
  // Runs after the replacement, so "../a" has become ".._a" and ends as "_a".
  const auto first = name.find_first_not_of(". ");
  name.erase(0, first == std::string::npos ? name.size() : first);
  const auto last = name.find_last_not_of(' ');
  name.erase(last == std::string::npos ? 0 : last + 1);
  if (name.size() > kMaxNameBytes) {
    const auto dot = name.rfind('.');
    const std::string extension =
        dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxExtensionBytes ? name.substr(dot) : std::string();
    const std::string_view stem = std::string_view(name).substr(0, name.size() - extension.size());
    // Only the stem shrinks: 300 bytes ending in ".pdf" keep at most 196 plus the 4.
    name = std::string(stem.substr(0, cut_at_character(stem, kMaxNameBytes - extension.size()))) + extension;
  }
  return name.empty() ? std::string("download") : name;
}

std::string numbered_download_name(const std::string& name, int number) {
  if (number == 0) return name;
  const auto dot = name.rfind('.');
  // A leading dot starts no extension: ".profile" gives ".profile (1)".
  const bool has_extension = dot != std::string::npos && dot > 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  return stem + " (" + std::to_string(number) + ")" + extension;
}

}  // namespace kestrova::platform
