#pragma once
// The client's configuration: `OpenApiConfig` for a quote context, `HttpClientConfig` for one HTTP
// client. Settings come from an `Environment` (the process's by default); nothing here fails: unset or
// unexpected values give the defaults.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "openapi/environment.h"
#include "openapi/oauth.h"
#include "openapi/push_candlestick_mode.h"

namespace kestrova::openapi {

enum class Language { ZH_CN = 0, EN = 1, ZH_HK = 2 };
// "zh-CN", "en", "zh-HK"
std::string_view language_header_text(Language language);
std::string_view language_debug_name(Language language);

// Key mode: the three texts, any of them may be empty.
struct KeyCredentials {
  std::string app_key;
  std::string app_secret;
  std::string access_token;
};
using Credentials = std::variant<OAuthHandle, KeyCredentials>;

struct OpenApiConfig {
  Credentials credentials;
  std::optional<std::string> http_url;
  std::optional<std::string> quote_ws_url;
  std::optional<std::string> trade_ws_url;
  std::optional<std::string> log_path;
  std::map<std::string, std::string> extra_headers;
  Language language = Language::EN;
  bool enable_print_quote_packages = true;
  bool papertrading = false;
  std::optional<bool> enable_overnight;
  std::optional<PushCandlestickMode> push_candlestick_mode;
};

struct HttpClientConfig {
  std::optional<std::string> http_url;
  Credentials credentials;
};

// The nine settings of `OpenApiConfig` read from the environment (credentials and extra headers are
// left at their defaults). Keys are read as "LONGBRIDGE_" + key, then "DARIVUDI_" + key.
struct ConfigEnv {
  std::optional<std::string> http_url;
  std::optional<std::string> quote_ws_url;
  std::optional<std::string> trade_ws_url;
  std::optional<std::string> log_path;
  Language language = Language::EN;
  bool enable_print_quote_packages = true;
  bool papertrading = false;
  std::optional<bool> enable_overnight;
  std::optional<PushCandlestickMode> push_candlestick_mode;
};
ConfigEnv read_config_env(const Environment& env);

// OAuth mode. An `HTTP_URL` that is not "https://…" or a `QUOTE_WS_URL` that is not "wss://…" is
// refused (left absent, with a warning): a bearer token never travels unencrypted.
OpenApiConfig config_from_oauth(OAuthHandle handle, const Environment& env);
inline OpenApiConfig config_from_oauth(OAuthHandle handle) {
  return config_from_oauth(std::move(handle), *process_environment());
}
HttpClientConfig http_config_from_oauth(OAuthHandle handle, const Environment& env, QuoteLog* log = nullptr);
HttpClientConfig http_config_from_credentials(std::string app_key, std::string app_secret, std::string access_token,
                                              const Environment& env);

}  // namespace kestrova::openapi
