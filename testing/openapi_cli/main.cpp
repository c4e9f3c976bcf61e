// openapi_cli: runs the pieces of the broker OpenAPI client's HTTP side alone and prints their results.
// A diagnostic tool for developers and the integration tests; it is not installed with the product.
//
//   openapi_cli sign                  JSON on stdin: {method, path, query, body, appKey, appSecret,
//                                     accessToken, timestamp}; body/accessToken null = none.
//                                     Prints the X-Api-Signature value, or nothing when none is sent.
//   openapi_cli dc-region             JSON on stdin: {appKey, appSecret, accessToken} -> "us" or "ap".
//   openapi_cli region                "cn" or "global" (the environment, else the geo-test probe).
//   openapi_cli reply-read KIND       a reply body on stdin -> the record's debug form, or "error: <text>".
//                                     KIND: envelope, otp, oauth-token, oauth-error.
//   openapi_cli otp                   key mode: {appKey, appSecret, accessToken} on stdin;
//                                     OAuth mode: --client-id ID (the stored token).
//   openapi_cli oauth-refresh --client-id ID
//   openapi_cli oauth-authorize --client-id ID [--callback-port N] [--timeout SECONDS]
//   openapi_cli quote SYMBOL…         a quote context made from the configuration (credentials as for otp,
//                                     the other settings from the environment) asks for the symbols' quotes
//                                     and prints each converted record's debug form on its own line.
//                                     --quote-url URL: the quote server (else QUOTE_WS_URL, else the region's).
//
// Options of every subcommand: --log-level trace|debug|info|warn|error|off (default warn; log lines go to
// standard error), --api-url URL, --oauth-url URL (ending in /oauth2), --geo-url URL: the broker's hosts
// for both regions.
//
// Secrets the program obtains (one-time passwords, access and refresh tokens) are never printed: a
// result shows their length and the first 12 hex digits of their SHA-1. Exit status: 0 done, 1 the
// operation failed ("error: <text>" on standard output), 2 bad usage or input (standard error).
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <cstdint>
#include <exception>
#include <expected>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/run.h"
#include "openapi/config.h"
#include "openapi/data_center.h"
#include "openapi/http_client.h"
#include "openapi/oauth.h"
#include "openapi/oauth_flow.h"
#include "openapi/quote_connect.h"
#include "openapi/region.h"
#include "openapi/reply.h"
#include "openapi/signature.h"

namespace {

namespace asio = boost::asio;
using namespace kestrova::openapi;

struct UsageError {
  std::string text;
};

template <class T>
T run(asio::awaitable<T> coroutine) {
  return kestrova::async::run_to_end(std::move(coroutine));
}

std::string read_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

nlohmann::json read_stdin_object() {
  auto value = nlohmann::json::parse(read_stdin(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) throw UsageError{"standard input is not a JSON object"};
  return value;
}

std::string string_field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) throw UsageError{std::string("\"") + key + "\" must be a string"};
  return it->get<std::string>();
}

std::optional<std::string> nullable_string_field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it != object.end() && it->is_null()) return std::nullopt;
  return string_field(object, key);
}

// What a result may show of a secret.
std::string fingerprint(std::string_view secret) {
  return "length=" + std::to_string(secret.size()) + " sha1=" + sha1_hex(secret).substr(0, 12);
}

std::string token_summary(const OAuthToken& token) {
  return "expires_at=" + std::to_string(token.expires_at) + " access_token " + fingerprint(token.access_token) +
         " refresh_token " + (token.refresh_token ? fingerprint(*token.refresh_token) : std::string("none"));
}

int failed(std::string_view text) {
  std::cout << "error: " << text << std::endl;
  return 1;
}

struct Options {
  std::vector<std::string> positional;
  std::map<std::string, std::string> named;

  std::optional<std::string> get(const std::string& name) const {
    auto it = named.find(name);
    return it == named.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::string require(const std::string& name) const {
    auto value = get(name);
    if (!value || value->empty()) throw UsageError{"--" + name + " is required"};
    return *value;
  }
  std::uint64_t number(const std::string& name, std::uint64_t fallback, std::uint64_t max) const {
    auto value = get(name);
    if (!value) return fallback;
    std::uint64_t out = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), out);
    if (ec != std::errc() || end != value->data() + value->size() || out > max) {
      throw UsageError{"--" + name + " must be a number up to " + std::to_string(max)};
    }
    return out;
  }
};

Options parse_options(int argc, char** argv, const std::set<std::string>& allowed) {
  Options out;
  for (int k = 2; k < argc; ++k) {
    std::string_view arg = argv[k];
    if (!arg.starts_with("--")) {
      out.positional.emplace_back(arg);
      continue;
    }
    std::string name(arg.substr(2));
    if (!allowed.contains(name) && name != "log-level" && name != "api-url" && name != "oauth-url" &&
        name != "geo-url") {
      throw UsageError{"unknown option --" + name};
    }
    if (k + 1 >= argc) throw UsageError{"--" + name + " needs a value"};
    out.named[name] = argv[++k];
  }
  return out;
}

void set_up_logging(const Options& options) {
  // Standard output carries only the results.
  auto logger = spdlog::stderr_logger_mt("openapi_cli");
  spdlog::set_default_logger(logger);
  auto level = spdlog::level::from_str(options.get("log-level").value_or("warn"));
  if (options.get("log-level") && level == spdlog::level::off && *options.get("log-level") != "off") {
    throw UsageError{"unknown log level " + *options.get("log-level")};
  }
  spdlog::set_level(level);
}

void set_up_hosts(const Options& options) {
  OpenApiHosts hosts = openapi_hosts();
  if (auto url = options.get("api-url")) hosts.global_api = hosts.china_api = *url;
  if (auto url = options.get("oauth-url")) hosts.oauth_global = hosts.oauth_china = hosts.oauth_test = *url;
  if (auto url = options.get("geo-url")) hosts.geo_test = *url;
  set_openapi_hosts(hosts);
}

int command_sign() {
  auto input = read_stdin_object();
  auto method = string_field(input, "method");
  auto path = string_field(input, "path");
  auto query = string_field(input, "query");
  auto body = nullable_string_field(input, "body");
  auto app_key = string_field(input, "appKey");
  auto app_secret = string_field(input, "appSecret");
  auto access_token = nullable_string_field(input, "accessToken");
  auto timestamp = input.find("timestamp");
  if (timestamp == input.end() || !timestamp->is_number_unsigned()) {
    throw UsageError{"\"timestamp\" must be an unsigned integer"};
  }
  SignedRequestView view{method, path, query, body ? std::optional<std::string_view>(*body) : std::nullopt};
  auto signature = sign_request(view, app_key, app_secret, access_token, timestamp->get<std::uint64_t>());
  if (signature) std::cout << *signature << std::endl;
  return 0;
}

KeyCredentials read_key_credentials() {
  auto input = read_stdin_object();
  return {string_field(input, "appKey"), string_field(input, "appSecret"), string_field(input, "accessToken")};
}

int command_dc_region() {
  Credentials credentials = read_key_credentials();
  bool us = run(credentials_are_us(credentials));
  std::cout << data_center_header(us) << std::endl;
  return 0;
}

int command_region() {
  auto env = process_environment();
  // Named before the co_await inside: the probe is a plain function object.
  RegionProbe probe = [] { return probe_region_is_china(); };
  bool china = run(detect_region_is_china(*env, probe));
  std::cout << (china ? "cn" : "global") << std::endl;
  return 0;
}

template <class T, class E>
int print_reply(const std::expected<T, E>& record) {
  if (record) {
    std::cout << describe(*record) << std::endl;
    return 0;
  }
  if constexpr (std::is_same_v<E, ReplyReadError>) {
    std::string path;
    for (const auto& key : record.error().path) path += (path.empty() ? "" : ".") + key;
    std::cout << "error: " << record.error().error.text() << std::endl;
    if (!path.empty()) std::cout << "at: " << path << std::endl;
  } else {
    std::cout << "error: " << record.error().text() << std::endl;
  }
  return 1;
}

int command_reply_read(const Options& options) {
  if (options.positional.size() != 1) throw UsageError{"reply-read needs one kind: envelope, otp, oauth-token, oauth-error"};
  const std::string& kind = options.positional[0];
  if (kind != "envelope" && kind != "otp" && kind != "oauth-token" && kind != "oauth-error") {
    throw UsageError{"unknown reply kind " + kind};
  }
  std::string body = read_stdin();
  if (kind == "envelope") return print_reply(read_openapi_response(body));
  if (kind == "otp") return print_reply(read_otp_response(body));
  if (kind == "oauth-token") return print_reply(read_oauth_token_reply(body));
  return print_reply(read_oauth_error_reply(body));
}

// An OAuth handle over the file store, its slot filled with the stored token.
std::expected<OAuthHandle, OAuthError> stored_handle(const Options& options, std::uint16_t port) {
  OAuthHandle handle(options.require("client-id"), port, file_token_storage_new());
  auto stored = handle.token_storage().load(handle.client_id());
  if (!stored) return std::unexpected(OAuthError{oauth_error::NoToken{}});
  run(handle.set_token(std::move(*stored)));
  return handle;
}

int command_otp(const Options& options) {
  auto env = process_environment();
  std::optional<HttpClientConfig> config;
  if (options.get("client-id")) {
    auto handle = stored_handle(options, kDefaultCallbackPort);
    if (!handle) return failed(oauth_error_display(handle.error()));
    config = http_config_from_oauth(std::move(*handle), *env);
  } else {
    auto keys = read_key_credentials();
    config = http_config_from_credentials(std::move(keys.app_key), std::move(keys.app_secret),
                                          std::move(keys.access_token), *env);
  }
  if (auto url = options.get("api-url")) config->http_url = *url;
  auto client = http_client_new(std::move(*config), env);
  auto otp = run(request_otp(client));
  if (!otp) return failed(otp.error().text());
  std::cout << "otp " << fingerprint(*otp) << std::endl;
  return 0;
}

int command_quote(const Options& options) {
  if (options.positional.empty()) throw UsageError{"quote needs at least one symbol"};
  auto env = process_environment();
  auto settings = read_config_env(*env);
  std::optional<OpenApiConfig> config;
  if (options.get("client-id")) {
    auto handle = stored_handle(options, kDefaultCallbackPort);
    if (!handle) return failed(oauth_error_display(handle.error()));
    config = config_from_oauth(std::move(*handle), *env);
  } else {
    config = OpenApiConfig{.credentials = read_key_credentials(), .http_url = settings.http_url,
                           .quote_ws_url = settings.quote_ws_url, .trade_ws_url = settings.trade_ws_url,
                           .log_path = settings.log_path, .extra_headers = {}, .language = settings.language,
                           .enable_print_quote_packages = settings.enable_print_quote_packages,
                           .papertrading = settings.papertrading, .enable_overnight = settings.enable_overnight,
                           .push_candlestick_mode = settings.push_candlestick_mode};
  }
  if (auto url = options.get("api-url")) config->http_url = *url;
  if (auto url = options.get("quote-url")) config->quote_ws_url = *url;
  config->enable_print_quote_packages = false;  // standard output carries only the records
  auto shared = std::make_shared<const OpenApiConfig>(std::move(*config));
  auto [ctx, pushes] = quote_context_from_config(shared, {}, env);
  { auto unused = std::move(pushes); }
  auto quotes = run(ctx.quote(options.positional));
  if (!quotes) return failed(quotes.error().text());
  for (const auto& quote : *quotes) std::cout << debug_text(quote) << std::endl;
  return 0;
}

int command_oauth_refresh(const Options& options) {
  auto handle = stored_handle(options, kDefaultCallbackPort);
  if (!handle) return failed(oauth_error_display(handle.error()));
  auto current = run([](OAuthHandle h) -> asio::awaitable<OAuthToken> {
    auto guard = co_await h.token_lock().async_lock();
    co_return *h.token_slot();
  }(*handle));
  auto fresh = run(refresh_oauth_token(*handle, current));
  if (!fresh) return failed(oauth_error_display(fresh.error()));
  if (auto saved = handle->token_storage().save(*fresh); !saved) return failed(oauth_error_display(saved.error()));
  std::cout << "refreshed " << token_summary(*fresh) << std::endl;
  return 0;
}

int command_oauth_authorize(const Options& options) {
  auto port = static_cast<std::uint16_t>(options.number("callback-port", kDefaultCallbackPort, 65535));
  OAuthHandle handle(options.require("client-id"), port, file_token_storage_new());
  AuthorizeOptions authorize;
  authorize.timeout = std::chrono::seconds(options.number("timeout", 300, 86400));
  authorize.open_url = [](const std::string& url) {
    std::cout << "Open this address in a browser to authorize: " << url << std::endl;
  };
  auto token = run(oauth_authorize_flow(handle, authorize));
  if (!token) return failed(oauth_error_display(token.error()));
  if (auto saved = handle.token_storage().save(*token); !saved) return failed(oauth_error_display(saved.error()));
  std::cout << "authorized " << token_summary(*token) << std::endl;
  return 0;
}

int usage() {
  std::cerr << "usage: openapi_cli sign|dc-region|region|reply-read KIND|otp|quote SYMBOL…|oauth-refresh|oauth-authorize [options]\n"
               "  (see the comment at the top of testing/openapi_cli/main.cpp)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  static const std::map<std::string, std::set<std::string>> commands{
      {"sign", {}},
      {"dc-region", {}},
      {"region", {}},
      {"reply-read", {}},
      {"otp", {"client-id"}},
      {"quote", {"client-id", "quote-url"}},
      {"oauth-refresh", {"client-id"}},
      {"oauth-authorize", {"client-id", "callback-port", "timeout"}},
  };
  auto entry = commands.find(command);
  if (entry == commands.end()) return usage();
  try {
    Options options = parse_options(argc, argv, entry->second);
    if (!options.positional.empty() && command != "reply-read" && command != "quote") throw UsageError{"unexpected argument " + options.positional[0]};
    set_up_logging(options);
    set_up_hosts(options);
    if (command == "sign") return command_sign();
    if (command == "dc-region") return command_dc_region();
    if (command == "region") return command_region();
    if (command == "reply-read") return command_reply_read(options);
    if (command == "otp") return command_otp(options);
    if (command == "quote") return command_quote(options);
    if (command == "oauth-refresh") return command_oauth_refresh(options);
    return command_oauth_authorize(options);
  } catch (const UsageError& e) {
    std::cerr << "openapi_cli: " << e.text << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "openapi_cli: " << e.what() << std::endl;
    return 2;
  }
}
