/*
 * Looks up embedded files by request path, unpacks them and builds the policy string that goes
 * with them. A lookup scans the set's array in order and returns a pointer into it, so a result
 * lives only as long as that array. Decompression takes one such entry and yields its whole
 * content or nothing.
 */
#include "platform/assets.h"

#include <brotli/decode.h>

namespace kestrova::platform {
namespace {

const Asset* exact(const AssetSet& set, std::string_view path) {
  for (std::size_t i = 0; i < set.count; ++i)
    if (set.assets[i].path == path) return &set.assets[i];
  return nullptr;
}

}  // namespace

const Asset* find_asset(const AssetSet& set, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  if (const Asset* found = exact(set, path)) return found;
  std::string base(path);
  // One trailing slash is dropped so that both spellings reach the same file: "/chat/" becomes
  // "/chat", then "/chat.html" and "/chat/index.html" are tried.
  if (!base.empty() && base.back() == '/') base.pop_back();
  if (const Asset* found = exact(set, base + ".html")) return found;
  if (const Asset* found = exact(set, base + "/index.html")) return found;
  return exact(set, "/index.html");
}

std::optional<std::string> decompress_asset(const Asset& asset) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string output;
  std::size_t available_in = asset.brotli_size;
  const uint8_t* next_in = asset.brotli;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  uint8_t buffer[65536];
  // The stream is handed over whole, so a decoder asking for more input means it is cut short;
  // that ends the loop and counts as failure below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    output.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return output;
}

std::string content_security_policy(const AssetSet& set, std::string_view service_origin, bool development) {
  std::string script_src = "'self'";
  // Each optional source brings its own leading blank, so an empty value leaves no gap in the
  // list.
  if (!set.script_hashes.empty()) script_src.append(" ").append(set.script_hashes);
  std::string connect_src = "'self'";
  if (development) connect_src += " http://127.0.0.1:1420";
  if (!service_origin.empty()) connect_src.append(" ").append(service_origin);
  if (development) connect_src += " ws://127.0.0.1:1421";
  return "default-src 'self'; script-src " + script_src +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' asset: https://asset.localhost; font-src 'self'; connect-src " +
         connect_src;
}

}  // namespace kestrova::platform
