/*
 * Picks the settings compiled into the program and turns them into an OAuth configuration or an
 * error text. Values flow from the build macros, or in a test build from a replacement held under
 * a mutex, through trimming and the choice of region to the endpoint URLs. Nothing is cached, so a
 * replacement counts from the next call on.
 */
#include "longbridge/config.h"

#include <mutex>
#include <optional>

#include "app/unicode.h"
#include "longbridge/test_hooks.h"

namespace kestrova::longbridge {
namespace {

LongbridgeBuildSettings built_in() {
  return LongbridgeBuildSettings{
      .client_id = KESTROVA_LONGBRIDGE_CLIENT_ID,
      .scopes = KESTROVA_LONGBRIDGE_SCOPES,
      .region = KESTROVA_LONGBRIDGE_REGION,
      .china_origin = KESTROVA_LONGBRIDGE_CHINA_ORIGIN,
      .global_origin = KESTROVA_LONGBRIDGE_GLOBAL_ORIGIN,
      .oauth_origin = "",
  };
}

#ifdef KESTROVA_TEST_OVERRIDES
// Guards override_settings, which the test hooks write while other threads may be reading it.
std::mutex override_mutex;
std::optional<LongbridgeBuildSettings> override_settings;
#endif

}  // namespace

LongbridgeBuildSettings longbridge_build_settings() {
#ifdef KESTROVA_TEST_OVERRIDES
  std::lock_guard lock(override_mutex);
  // The copy is made before the lock is released, so the caller never holds a reference into the
  // shared value.
  if (override_settings) return *override_settings;
#endif
  return built_in();
}

std::expected<LongbridgeOAuthConfig, std::string> make_longbridge_auth_config(const LongbridgeBuildSettings& settings) {
  std::string client_id = app::trim_unicode_whitespace(settings.client_id);
  std::string scopes = app::trim_unicode_whitespace(settings.scopes);
  const std::string region = app::trim_unicode_whitespace(settings.region);
  // Tested after trimming, so a scope of blanks counts as unset; this error wins over a bad
  // region.
  if (client_id.empty() || scopes.empty()) {
    return std::unexpected(std::string("Longbridge OAuth is not configured for this desktop build"));
  }
  std::string origin;
  if (region == "cn") {
    origin = settings.china_origin;
  } else if (region == "global") {
    origin = settings.global_origin;
  } else {
    return std::unexpected(std::string("Longbridge region must be cn or global"));
  }
  // Only the two OAuth endpoints follow oauth_origin; apiBaseUrl stays on the region's origin.
  const std::string oauth = settings.oauth_origin.empty() ? origin : settings.oauth_origin;
  return LongbridgeOAuthConfig{
      .clientId = std::move(client_id),
      .scope = std::move(scopes),
      .authorizeUrl = oauth + "/oauth2/authorize",
      .tokenUrl = oauth + "/oauth2/token",
      .apiBaseUrl = origin,
  };
}

std::expected<LongbridgeOAuthConfig, std::string> build_longbridge_auth_config() {
  return make_longbridge_auth_config(longbridge_build_settings());
}

std::string longbridge_build_channel() { return KESTROVA_BUILD_CHANNEL; }

#ifdef KESTROVA_TEST_OVERRIDES
void test_hooks::set_build_settings(const LongbridgeBuildSettings& settings) {
  std::lock_guard lock(override_mutex);
  override_settings = settings;
}

void test_hooks::restore_build_settings() {
  std::lock_guard lock(override_mutex);
  override_settings.reset();
}
#endif

}  // namespace kestrova::longbridge
