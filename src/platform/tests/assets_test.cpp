/*
 * Checks how a request path is matched to an entry of an asset table, how Brotli data is unpacked,
 * and how the content security policy text is put together. The lookup test compresses its own
 * pages, so one lookup can be followed through to the unpacked text. The other two tests need no
 * valid compressed data.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "platform/assets.h"

namespace kestrova::platform {
namespace {

std::vector<unsigned char> pack(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<unsigned char> out(size);
  // `size` goes in as the room in `out` and comes back as the number of bytes written, so the
  // resize below cuts off the unused tail.
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(), reinterpret_cast<const uint8_t*>(text.data()),
                        &size, out.data());
  out.resize(size);
  return out;
}

TEST(Assets, LookupFallsBackToHtmlThenIndexThenEntry) {
  const auto index = pack("<html>entry</html>");
  const auto about = pack("<html>about</html>");
  const auto docs = pack("<html>docs</html>");
  const auto script = pack("console.log(1)");
  // The entries point into the four vectors above, which therefore have to outlive every lookup in
  // this test.
  const Asset table[] = {
      {"/index.html", "text/html", index.data(), index.size()},
      {"/about.html", "text/html", about.data(), about.size()},
      {"/docs/index.html", "text/html", docs.data(), docs.size()},
      {"/assets/index-1.js", "text/javascript", script.data(), script.size()},
  };
  const AssetSet set{table, 4, "'sha256-abc='"};
  EXPECT_EQ(find_asset(set, "/assets/index-1.js")->path, "/assets/index-1.js");
  EXPECT_EQ(find_asset(set, "/about")->path, "/about.html");
  // No "/docs.html" is in the table, so the lookup has to go on to the folder's index page.
  EXPECT_EQ(find_asset(set, "/docs")->path, "/docs/index.html");
  EXPECT_EQ(find_asset(set, "/docs/")->path, "/docs/index.html");
  EXPECT_EQ(find_asset(set, "/nothing/here")->path, "/index.html");
  EXPECT_EQ(find_asset(set, "/")->path, "/index.html");
  EXPECT_EQ(decompress_asset(*find_asset(set, "/about")).value(), "<html>about</html>");
}

TEST(Assets, CorruptStreamIsRefused) {
  const unsigned char junk[] = {0xff, 0x00, 0x12, 0x34, 0x56};
  const Asset asset{"/x", "text/plain", junk, sizeof junk};
  EXPECT_FALSE(decompress_asset(asset).has_value());
}

TEST(Assets, SecurityPolicy) {
  const AssetSet set{nullptr, 0, "'sha256-a=' 'sha256-b='"};
  EXPECT_EQ(content_security_policy(set, "https://service.example", false),
            "default-src 'self'; script-src 'self' 'sha256-a=' 'sha256-b='; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' asset: https://asset.localhost; font-src 'self'; connect-src 'self' https://service.example");
  // With an empty service address and the flag off, no loopback source may appear.
  EXPECT_EQ(content_security_policy(set, "", false).find("127.0.0.1"), std::string::npos);
  EXPECT_NE(content_security_policy(set, "https://service.example", true)
                .find("connect-src 'self' http://127.0.0.1:1420 https://service.example ws://127.0.0.1:1421"),
            std::string::npos);
}

}  // namespace
}  // namespace kestrova::platform
