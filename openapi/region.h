#pragma once
// The broker's region (China or global) and its endpoints. The environment (`LONGBRIDGE_REGION`, then
// `DARIVUDI_REGION`) decides when set; otherwise one network probe per process decides, and its
// answer is cached. A caller that stops waiting never pins the process: the probe runs on by itself
// and fills the cache, and a probe that could not finish clears its started flag.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "openapi/environment.h"

namespace kestrova::openapi {

// Host settings. The API bases have no path and no trailing slash; the quote endpoints end in "/v2";
// the OAuth bases end in "/oauth2".
struct OpenApiHosts {
  std::string global_api = "https://openapi.longportapp.com";
  std::string china_api = "https://openapi.longportapp.cn";
  std::string global_quote = "wss://openapi-quote.longportapp.com/v2";
  std::string china_quote = "wss://openapi-quote.longportapp.cn/v2";
  std::string geo_test = "https://geotest.longportapp.com";
  std::string oauth_test = "https://openapi-test.longportapp.com/oauth2";
  std::string oauth_global = "https://openapi.longportapp.com/oauth2";
  std::string oauth_china = "https://openapi.longportapp.cn/oauth2";
};

// The hosts in use (a copy). Tests point them at loopback fakes with `set_openapi_hosts`.
OpenApiHosts openapi_hosts();
void set_openapi_hosts(OpenApiHosts hosts);

// Exactly two bytes equal to "cn" in any letter case.
bool region_value_is_china(std::string_view value);

// The decision of the environment alone, or none when neither variable is set (with valid UTF-8).
std::optional<bool> region_from_environment(const Environment& env);

// Answers China (true) or global. The probe is asked only when the environment does not decide and
// the cache is empty; it runs at most once at a time.
using RegionProbe = std::function<boost::asio::awaitable<bool>()>;
boost::asio::awaitable<bool> detect_region_is_china(const Environment& env, RegionProbe probe = {});

// GET of the geo-test host under a 5 s total time-out: a 2xx status means China.
boost::asio::awaitable<bool> probe_region_is_china();

// For tests: forget the cached answer and the started flag.
void reset_region_cache();
// The cached answer, if any.
std::optional<bool> cached_region();

}  // namespace kestrova::openapi
