#pragma once
// The build's Longbridge settings (OAuth client id, approved scope, region and the two regions'
// origins) and the OAuth configuration made from them.
#include <expected>
#include <string>

#include "app/broker_services.h"

namespace kestrova::longbridge {

using app::LongbridgeOAuthConfig;

// The settings as compiled in, untrimmed. Origins are "https://" and a host, no trailing slash.
struct LongbridgeBuildSettings {
  std::string client_id;
  std::string scopes;
  std::string region;  // "cn" or "global"
  std::string china_origin;
  std::string global_origin;
  // Where the authorize and token endpoints live when they are not under the region's origin (only a
  // test build sets it).
  std::string oauth_origin;
};

// This build's settings (a test build may have replaced them).
LongbridgeBuildSettings longbridge_build_settings();

// The configuration of `settings`, or "Longbridge OAuth is not configured for this desktop build"
// (blank client id or scope), or "Longbridge region must be cn or global".
std::expected<LongbridgeOAuthConfig, std::string> make_longbridge_auth_config(const LongbridgeBuildSettings& settings);

// The configuration of this build's settings, read anew at every call.
std::expected<LongbridgeOAuthConfig, std::string> build_longbridge_auth_config();

// The build's channel word ("production" in a release), part of the account fingerprint and of every
// order's client request id.
std::string longbridge_build_channel();

}  // namespace kestrova::longbridge
