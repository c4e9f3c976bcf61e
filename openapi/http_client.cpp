/*
 * Sends authenticated requests to the OpenAPI servers and unwraps the JSON envelope of their
 * replies. http_send_signed makes one exchange: it gathers credentials, builds the URL and
 * headers, signs them when an app secret exists, sends, and maps the reply to data or an error.
 * send_with_retry repeats that exchange on status 429, and request_otp uses it to fetch a one-time
 * password for the socket. Clients made here share one transport for the process, while
 * configuration, environment and log are reached through the client value.
 */
#include "openapi/http_client.h"

#include <mutex>

#include "async/race.h"
#include "base/utf8.h"
#include "openapi/data_center.h"
#include "openapi/oauth.h"
#include "openapi/region.h"
#include "openapi/reply.h"
#include "openapi/signature.h"
#include "openapi/trace.h"

namespace kestrova::openapi {
namespace {

constexpr std::string_view kTarget = "openapi::http";

// Rejects control characters other than tab, and DEL. A carriage return or line feed would
// otherwise end the header line early. Bytes from 128 up are accepted, unlike in
// visible_ascii_or_tab.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c <= 8 || (c >= 10 && c <= 31) || c == 127) return false;
  }
  return true;
}

bool visible_ascii_or_tab(std::string_view v) {
  for (unsigned char c : v) {
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
  }
  return true;
}

// The transport is created on first use, and call_once makes concurrent first callers wait for the
// same instance.
std::shared_ptr<HttpsClient> shared_transport() {
  static std::once_flag once;
  static std::shared_ptr<HttpsClient> client;
  std::call_once(once, [] { client = make_https_client(); });
  return client;
}

HttpClientError error(HttpClientError::Kind kind) { return HttpClientError{std::move(kind)}; }

}  // namespace

// Accepts one leading plus sign and then digits only. Empty text, a lone "+", spaces and a minus
// sign all give nullopt, as does a value beyond 64 bits.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With v
    // = 1844674407370955161 a next digit of 5 just fits, giving the 64-bit maximum, while 6 lowers
    // the bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Scans the text instead of parsing it, so it also works on bodies that are not valid JSON.
// {"otp":"abc"} becomes {"otp":"******"}, a fixed width that hides the length. Values that are not
// strings stay as they are.
std::string mask_otp(std::string_view body) {
  std::string out(body);
  std::size_t at = 0;
  while ((at = out.find("\"otp\"", at)) != std::string::npos) {
    std::size_t i = at + 5;
    while (i < out.size() && (out[i] == ' ' || out[i] == '\t' || out[i] == '\n' || out[i] == '\r')) ++i;
    // Without a colon this "otp" is not a key but, for instance, a string value, so the search
    // resumes behind its five characters.
    if (i >= out.size() || out[i] != ':') {
      at += 5;
      continue;
    }
    ++i;
    while (i < out.size() && (out[i] == ' ' || out[i] == '\t' || out[i] == '\n' || out[i] == '\r')) ++i;
    if (i >= out.size() || out[i] != '"') {
      at = i;
      continue;
    }
    // Steps over a backslash together with the character after it, so an escaped quote does not
    // end the value. In an unterminated string that step can pass the end by one, hence the clamp;
    // everything up to the end is then masked.
    std::size_t end = i + 1;
    while (end < out.size() && out[end] != '"') end += out[end] == '\\' ? 2 : 1;
    if (end > out.size()) end = out.size();
    out.replace(i + 1, end - (i + 1), "******");
    // i is the opening quote, the six asterisks fill i + 1 to i + 6 and the closing quote is at i
    // + 7, so the search goes on right after it.
    at = i + 8;
  }
  return out;
}

OpenApiHttpClient http_client_new(HttpClientConfig config, std::shared_ptr<const Environment> environment) {
  return OpenApiHttpClient{{}, std::make_shared<const HttpClientConfig>(std::move(config)), std::move(environment),
                           shared_transport(), nullptr};
}

// Both parameters are references used after suspension points, so the caller must keep client and
// request alive until the coroutine finishes.
boost::asio::awaitable<std::expected<std::string, HttpClientError>> http_send_signed(const OpenApiHttpClient& client,
                                                                                    const ApiRequest& request) {
  using namespace http_error;
  // 1. Timestamp.
  std::optional<std::uint64_t> timestamp;
  // The first readable X-Timestamp header of the request sets the time; if it does not parse, the
  // current time is used. The same value later goes into both the header and the signature, which
  // must agree.
  for (const auto& h : request.headers) {
    if (ascii_iequals(h.name, "X-Timestamp") && visible_ascii_or_tab(h.value)) {
      timestamp = parse_u64_decimal(h.value);
      break;
    }
  }
  std::uint64_t ts = timestamp.value_or(unix_now_secs());

  // 2. Credentials.
  std::string api_key, authorization;
  // Stays empty for OAuth credentials, and that alone decides below that no signature is computed.
  std::optional<std::string> app_secret;
  bool us = false;
  if (const auto* keys = std::get_if<KeyCredentials>(&client.config->credentials)) {
    api_key = keys->app_key;
    authorization = keys->access_token;
    app_secret = keys->app_secret;
    // One US credential among the three is enough to treat the account as US.
    us = credential_is_us(keys->app_key) || credential_is_us(keys->access_token) || credential_is_us(keys->app_secret);
  } else {
    const auto& handle = std::get<OAuthHandle>(client.config->credentials);
    auto token = co_await oauth_access_token(handle, client.log.get());
    if (!token) co_return std::unexpected(error(OAuth{oauth_error_display(token.error())}));
    api_key = handle.client_id();
    authorization = "Bearer " + *token;
    us = credential_is_us(*token);
  }

  // 3. Data-centre restriction.
  DataCenter account = us ? DataCenter::US : DataCenter::AP;
  // Fails before the request goes out, since the account belongs to the other data centre.
  if (request.data_center && *request.data_center != account) {
    co_return std::unexpected(error(DataCenterMismatch{request.path, *request.data_center, account}));
  }
  // 4. Header values.
  if (!valid_header_value(api_key)) co_return std::unexpected(error(InvalidApiKey{}));
  if (!valid_header_value(authorization)) co_return std::unexpected(error(InvalidAccessToken{}));

  // 5. Base URL.
  std::string base;
  // A configured URL takes priority and skips region detection.
  if (client.config->http_url) {
    base = *client.config->http_url;
  } else {
    bool china = co_await detect_region_is_china(*client.environment);
    auto hosts = openapi_hosts();
    base = china ? hosts.china_api : hosts.global_api;
  }
  std::string url = base + request.path;

  // 6. Headers.
  std::vector<HttpHeader> headers;
  for (const auto& h : client.default_headers) {
    bool replaced = false;
    // A request header replaces a client default of the same name, compared without regard to
    // case, so that the two are not both sent.
    for (const auto& own : request.headers) replaced = replaced || ascii_iequals(own.name, h.name);
    if (!replaced) headers.push_back(h);
  }
  for (const auto& h : request.headers) headers.push_back(h);
  bool has_dc = false;
  for (const auto& h : headers) has_dc = has_dc || ascii_iequals(h.name, "x-dc-region");
  headers.push_back({"User-Agent", "openapi-sdk"});
  headers.push_back({"X-Api-Key", api_key});
  headers.push_back({"Authorization", authorization});
  headers.push_back({"X-Timestamp", std::to_string(ts)});
  headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  if (!has_dc) headers.push_back({"x-dc-region", std::string(data_center_header(us))});

  // 7, 8. Body and query.
  if (request.query) url += "?" + form_encode_pairs(*request.query);

  // 9. Signature over the finished request.
  if (app_secret) {
    // Signs the target taken from the full URL, so a path prefix in the base URL is covered too.
    // "/v1/a?x=1" is split into "/v1/a" and "x=1".
    auto parts = parse_https_url(url);
    std::string target = parts ? parts->target : request.path;
    auto q = target.find('?');
    std::string path = target.substr(0, q);
    std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
    SignedRequestView view{request.method, path, query,
                           request.body ? std::optional<std::string_view>(*request.body) : std::nullopt};
    if (auto signature = sign_request(view, api_key, *app_secret, authorization, ts)) {
      // Removes a signature already among the headers, so that only the computed one is sent.
      std::erase_if(headers, [](const HttpHeader& h) { return ascii_iequals(h.name, "X-Api-Signature"); });
      headers.push_back({"X-Api-Signature", *signature});
    }
  }

  // 10. The request event.
  if (request.body) {
    trace::info(client.log.get(), kTarget, "http request", {"method", request.method}, {"url", url},
                {"body", *request.body});
  } else {
    trace::info(client.log.get(), kTarget, "http request", {"method", request.method}, {"url", url});
  }

  // 11. Exchange.
  auto started = std::chrono::steady_clock::now();
  // Named, not a temporary inside the co_await: GCC 12 mishandles aggregate temporaries there.
  HttpRequest outgoing{request.method, url, std::move(headers), request.body};
  auto timeout = request.timeout.value_or(std::chrono::seconds(30));
  auto reply = co_await client.http->send(std::move(outgoing), timeout);
  if (!reply) {
    if (reply.error().timed_out) co_return std::unexpected(error(RequestTimeout{}));
    // No status is set, because no HTTP reply arrived; error_to_code_message therefore reports
    // this as Other.
    co_return std::unexpected(error(Transport{reply.error().description, reply.error().cause, std::nullopt}));
  }

  // 12. Reply.
  std::uint16_t status = reply->status;
  std::string trace_id;
  if (auto t = reply->header("x-trace-id"); t && visible_ascii_or_tab(*t)) trace_id = *t;
  std::string body = base::utf8_lossy(reply->body);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // Only the logged copy is masked; body keeps the real password, which request_otp needs.
  trace::info(client.log.get(), kTarget, "http response", {"duration", std::to_string(elapsed.count()) + "ms"},
              {"body", mask_otp(body)});

  // 13. Envelope.
  auto envelope = read_openapi_response(body);
  // An unreadable body under status 200 is a decoding error. Under another status it becomes
  // UnexpectedHttpResponse, which keeps the status that send_with_retry checks for 429.
  if (!envelope) {
    if (status == 200) co_return std::unexpected(error(DeserializeResponseBody{envelope.error().text()}));
    co_return std::unexpected(error(UnexpectedHttpResponse{status, trace_id, body}));
  }
  // A nonzero code in a readable envelope is the API's own error, whatever the HTTP status.
  if (envelope->code != 0) co_return std::unexpected(error(OpenApi{envelope->code, envelope->message, trace_id}));
  if (!envelope->data) co_return std::unexpected(error(MissingResponseData{}));
  co_return std::move(*envelope->data);
}

boost::asio::awaitable<std::expected<std::string, HttpClientError>> send_with_retry(const OpenApiHttpClient& client,
                                                                                   const ApiRequest& request) {
  float wait = 0.1f;
  for (int retry = 0;; ++retry) {
    auto result = co_await http_send_signed(client, request);
    // Returns success at once, and after the fifth retry returns whatever the last attempt gave.
    if (result || retry == 5) co_return result;
    const auto& kind = result.error().kind;
    bool too_many = false;
    if (const auto* e = std::get_if<http_error::UnexpectedHttpResponse>(&kind)) too_many = e->status == 429;
    if (const auto* e = std::get_if<http_error::BadStatus>(&kind)) too_many = e->status == 429;
    if (!too_many) co_return result;
    co_await async::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<float>(wait)));
    wait *= 2;
  }
}

boost::asio::awaitable<std::expected<std::string, HttpClientError>> request_otp(const OpenApiHttpClient& client) {
  ApiRequest request;
  request.method = "GET";
  request.path = "/v1/socket/token";
  auto data = co_await send_with_retry(client, request);
  if (!data) co_return std::unexpected(std::move(data.error()));
  auto otp = read_otp_response(*data);
  if (!otp) co_return std::unexpected(error(http_error::DeserializeResponseBody{otp.error().text()}));
  trace::info(client.log.get(), kTarget, "create otp", {"limit", std::to_string(otp->limit)},
              {"online", std::to_string(otp->online)});
  // The limit itself already counts as full: with a limit of 10, 9 online passes and 10 is
  // refused, although a password was received.
  if (otp->online >= otp->limit) {
    co_return std::unexpected(error(http_error::ConnectionLimitExceeded{otp->limit, otp->online}));
  }
  co_return std::move(otp->otp);
}

}  // namespace kestrova::openapi
