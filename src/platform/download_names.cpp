#include "platform/download_names.h"

#include <sys/stat.h>

namespace kestrova::platform {
namespace {

constexpr std::size_t kMaxNameBytes = 200;
constexpr std::size_t kMaxExtensionBytes = 16;
constexpr int kMaxNumberedNames = 10'000;

// The length of `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::size_t cut_at_character(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

}  // namespace

bool is_page_download_uri(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view text(uri);
  return text.starts_with("blob:kestrova://app/") || text.starts_with("data:");
}

std::string safe_download_name(std::string_view suggested) {
  std::string name;
  name.reserve(suggested.size());
  for (char c : suggested) {
    const auto byte = static_cast<unsigned char>(c);
    name.push_back(c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F ? '_' : c);
  }
  const auto first = name.find_first_not_of(". ");
  name.erase(0, first == std::string::npos ? name.size() : first);
  const auto last = name.find_last_not_of(' ');
  name.erase(last == std::string::npos ? 0 : last + 1);
  if (name.size() > kMaxNameBytes) {
    const auto dot = name.rfind('.');
    const std::string extension =
        dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxExtensionBytes ? name.substr(dot) : std::string();
    const std::string_view stem = std::string_view(name).substr(0, name.size() - extension.size());
    name = std::string(stem.substr(0, cut_at_character(stem, kMaxNameBytes - extension.size()))) + extension;
  }
  return name.empty() ? std::string("download") : name;
}

std::optional<std::filesystem::path> free_download_path(const std::filesystem::path& folder, const std::string& name,
                                                        const std::function<bool(const std::filesystem::path&)>& taken) {
  if (auto path = folder / name; !taken(path)) return path;
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot > 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  for (int number = 1; number <= kMaxNumberedNames; ++number) {
    auto path = folder / (stem + " (" + std::to_string(number) + ")" + extension);
    if (!taken(path)) return path;
  }
  return std::nullopt;
}

bool path_taken(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace kestrova::platform
