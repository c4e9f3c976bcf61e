#pragma once
// The page's files, compiled into the program as Brotli streams.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::platform {

struct Asset {
  std::string_view path;          // "/index.html", "/assets/index-….js"
  std::string_view content_type;  // "text/html", "text/javascript", …
  const unsigned char* brotli;    // one raw Brotli stream of the whole file
  std::size_t brotli_size;
};

struct AssetSet {
  const Asset* assets;
  std::size_t count;
  // "'sha256-…'" of every script asset, separated by blanks.
  std::string_view script_hashes;
};

// The asset for a request path: the path itself, else path + ".html", else path + "/index.html",
// else the entry document. Null only when the set has no entry document.
const Asset* find_asset(const AssetSet& set, std::string_view path);

// Decompresses an asset; none when its stream is corrupt.
std::optional<std::string> decompress_asset(const Asset& asset);

// The page's security policy for the given web service origin (empty: none).
std::string content_security_policy(const AssetSet& set, std::string_view service_origin, bool development);

}  // namespace kestrova::platform
