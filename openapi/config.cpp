/*
 * Builds client configurations from environment variables, for sign-in by OAuth or by application
 * key. read_config_env turns the variables into typed settings, and config_from_oauth moves them
 * into the full configuration; the two HTTP builders read only the address they need. On the OAuth
 * path each address override first goes through secure_override, while the key path passes its
 * override on unchanged.
 */
#include "openapi/config.h"

#include "openapi/trace.h"

namespace kestrova::openapi {
namespace {

std::optional<std::string> secure_override(std::optional<std::string> value, std::string_view scheme,
                                           std::string_view key, QuoteLog* log = nullptr) {
  if (value && !value->starts_with(scheme)) {
    // The warning names the variable but leaves out its value.
    trace::warn(log, "openapi::config", "address override refused in OAuth mode", {"key", std::string(key)});
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::string_view language_header_text(Language language) {
  switch (language) {
    case Language::ZH_CN: return "zh-CN";
    case Language::ZH_HK: return "zh-HK";
    case Language::EN: break;
  }
  // English is also the answer for a value outside the enum. Leaving out a default label lets
  // compilers warn when a new language is not handled.
  return "en";
}

std::string_view language_debug_name(Language language) {
  switch (language) {
    case Language::ZH_CN: return "ZH_CN";
    case Language::ZH_HK: return "ZH_HK";
    case Language::EN: break;
  }
  return "EN";
}

ConfigEnv read_config_env(const Environment& env) {
  ConfigEnv out;
  auto language = read_prefixed_env_var(env, "LANGUAGE");
  // An unset variable compares unequal to each text, so unset and unknown languages both leave the
  // field as ConfigEnv initialises it.
  if (language == "zh-CN") {
    out.language = Language::ZH_CN;
  } else if (language == "zh-HK") {
    out.language = Language::ZH_HK;
  }
  // Only the exact text "true" switches it on; "1" or "TRUE" switches it off. When unset, the
  // field keeps its initial value.
  if (auto v = read_prefixed_env_var(env, "ENABLE_OVERNIGHT")) out.enable_overnight = *v == "true";
  if (auto v = read_prefixed_env_var(env, "PUSH_CANDLESTICK_MODE")) {
    // Any text but "confirmed", a misspelling included, selects Realtime.
    out.push_candlestick_mode = *v == "confirmed" ? PushCandlestickMode::Confirmed : PushCandlestickMode::Realtime;
  }
  // On unless told otherwise: unset counts as "true", and any other text turns it off. The next
  // setting is the reverse, off when unset.
  out.enable_print_quote_packages = read_prefixed_env_var(env, "PRINT_QUOTE_PACKAGES").value_or("true") == "true";
  out.papertrading = read_prefixed_env_var(env, "PAPERTRADING") == "true";
  out.http_url = read_prefixed_env_var(env, "HTTP_URL");
  out.quote_ws_url = read_prefixed_env_var(env, "QUOTE_WS_URL");
  out.trade_ws_url = read_prefixed_env_var(env, "TRADE_WS_URL");
  out.log_path = read_prefixed_env_var(env, "LOG_PATH");
  return out;
}

OpenApiConfig config_from_oauth(OAuthHandle handle, const Environment& env) {
  ConfigEnv e = read_config_env(env);
  // Designated initialisers must follow the order in which the members are declared, so a new
  // field has to go in at its matching place.
  return OpenApiConfig{.credentials = std::move(handle),
                       .http_url = secure_override(std::move(e.http_url), "https://", "HTTP_URL"),
                       .quote_ws_url = secure_override(std::move(e.quote_ws_url), "wss://", "QUOTE_WS_URL"),
                       .trade_ws_url = secure_override(std::move(e.trade_ws_url), "wss://", "TRADE_WS_URL"),
                       .log_path = std::move(e.log_path),
                       .extra_headers = {},
                       .language = e.language,
                       .enable_print_quote_packages = e.enable_print_quote_packages,
                       .papertrading = e.papertrading,
                       .enable_overnight = e.enable_overnight,
                       .push_candlestick_mode = e.push_candlestick_mode};
}

HttpClientConfig http_config_from_oauth(OAuthHandle handle, const Environment& env, QuoteLog* log) {
  return {secure_override(read_prefixed_env_var(env, "HTTP_URL"), "https://", "HTTP_URL", log), std::move(handle)};
}

HttpClientConfig http_config_from_credentials(std::string app_key, std::string app_secret, std::string access_token,
                                              const Environment& env) {
  return {read_prefixed_env_var(env, "HTTP_URL"),
          KeyCredentials{std::move(app_key), std::move(app_secret), std::move(access_token)}};
}

}  // namespace kestrova::openapi
