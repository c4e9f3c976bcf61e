/*
 * Checks how build settings become the OAuth configuration: make_longbridge_auth_config yields
 * either trimmed values with URLs built on the chosen region's origin, or one of two fixed error
 * texts. The settings helper gives each region a different origin, so a resulting URL shows which
 * one was picked. The last test reads the build's own settings instead of made-up ones.
 */
#include "longbridge/config.h"

#include <gtest/gtest.h>

namespace kestrova::longbridge {
namespace {

constexpr const char* kId = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
constexpr const char* kNotConfigured = "Longbridge OAuth is not configured for this desktop build";
constexpr const char* kBadRegion = "Longbridge region must be cn or global";

// The last field, oauth_origin, stays empty so that the OAuth URLs fall back to the region's
// origin; a test that wants an override sets it afterwards.
LongbridgeBuildSettings settings(std::string id, std::string scopes, std::string region) {
  return {id, scopes, region, "https://china.example", "https://global.example", ""};
}

TEST(LongbridgeConfig, SettingsBecomeTheRegionsUrlsOrOneOfTwoTexts) {
  struct Case {
    std::string id, scopes, region;
    std::string expected_error;  // empty: accepted
    std::string origin;
  };
  // Trimming covers the non-ASCII spaces U+3000 and U+00A0 too, and an id or scopes left blank by
  // it counts as not configured. The region is trimmed but its case matters: " cn\t" passes, "CN"
  // does not.
  const Case cases[] = {
      {kId, "6 10 11", "cn", "", "https://china.example"},
      {kId, "6 10 11", "global", "", "https://global.example"},
      {kId, "6 10 11", " cn\t", "", "https://china.example"},
      {std::string("\u3000") + kId + " ", " 6 10 11\n", "cn", "", "https://china.example"},
      {kId, "6 10 11", "CN", kBadRegion, ""},
      {kId, "6 10 11", "Global", kBadRegion, ""},
      {kId, "6 10 11", "", kBadRegion, ""},
      {" \t", "6 10 11", "cn", kNotConfigured, ""},
      {kId, "\u00A0 ", "cn", kNotConfigured, ""},
      // The configuration check comes before the region check.
      {"", "6 10 11", "mars", kNotConfigured, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + "|" + c.scopes + "|" + c.region);
    auto config = make_longbridge_auth_config(settings(c.id, c.scopes, c.region));
    if (!c.expected_error.empty()) {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error(), c.expected_error);
      continue;
    }
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->clientId, kId);
    EXPECT_EQ(config->scope, "6 10 11");
    EXPECT_EQ(config->authorizeUrl, c.origin + "/oauth2/authorize");
    EXPECT_EQ(config->tokenUrl, c.origin + "/oauth2/token");
    EXPECT_EQ(config->apiBaseUrl, c.origin);
  }
}

TEST(LongbridgeConfig, AnOAuthOriginMovesOnlyTheTwoOAuthUrls) {
  auto s = settings(kId, "6 10 11", "global");
  s.oauth_origin = "https://localhost:4444";
  auto config = make_longbridge_auth_config(s);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->authorizeUrl, "https://localhost:4444/oauth2/authorize");
  EXPECT_EQ(config->tokenUrl, "https://localhost:4444/oauth2/token");
  EXPECT_EQ(config->apiBaseUrl, "https://global.example");
}

TEST(LongbridgeConfig, TheBuildsOwnSettingsAreHttpsOriginsWithTheApprovedScope) {
  const auto built = longbridge_build_settings();
  EXPECT_EQ(built.scopes, "6 10 11");
  EXPECT_EQ(built.region, "cn");
  // The expected URLs are the origin followed directly by a path such as "/oauth2/token", so an
  // origin ending in a slash would double it.
  for (const auto& origin : {built.china_origin, built.global_origin}) {
    EXPECT_TRUE(origin.starts_with("https://")) << origin;
    EXPECT_FALSE(origin.ends_with("/")) << origin;
  }
  EXPECT_EQ(built.oauth_origin, "");
  EXPECT_EQ(longbridge_build_channel(), "production");
}

}  // namespace
}  // namespace kestrova::longbridge
