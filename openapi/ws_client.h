// The quote WebSocket client: the upgrade request, one connection task per connection that owns the
// socket, pairs replies with requests by id, forwards pushes and answers the server's pings; the
// requests with their time-outs and per-command rate limits; the typed Auth, Reconnect, Subscribe and
// Unsubscribe requests.
//
// Beast stays inside ws_client.cpp; this header shows only plain values and coroutines.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/channel.h"
#include "async/clock.h"
#include "async/mutex.h"
#include "async/oneshot.h"
#include "openapi/error.h"
#include "openapi/packet.h"
#include "openapi/quote_log.h"
#include "openapi/quote_proto.h"

namespace kestrova::openapi {

// ---- rate limits ----

struct RateLimitSetting {
  std::uint8_t command = 0;
  std::uint32_t initial = 0;
  std::uint32_t max = 0;
  std::uint32_t refill = 0;
  std::chrono::steady_clock::duration interval = std::chrono::seconds(1);
  friend bool operator==(const RateLimitSetting&, const RateLimitSetting&) = default;
};

// A leaky bucket: a take succeeds at once while the bucket holds a token; otherwise the taker waits for
// the next refill. Takers are served in the order in which they arrived.
class RateLimiter {
 public:
  RateLimiter(const RateLimitSetting& setting, async::Clock& clock);
  boost::asio::awaitable<void> acquire();
  // Tokens now in the bucket (a snapshot, for tests).
  std::uint32_t available();

 private:
  void refill_locked(async::Clock::time_point now);
  async::AsyncMutex queue_;
  std::mutex mutex_;
  async::Clock& clock_;
  std::uint32_t tokens_;
  std::uint32_t max_;
  std::uint32_t refill_;
  async::Clock::duration interval_;
  async::Clock::time_point next_refill_;
};

using LimiterTable = std::map<std::uint8_t, std::shared_ptr<RateLimiter>>;

// One limiter per setting, in list order: a later setting for the same command replaces an earlier one.
// A setting whose bucket could never hold or regain a token (max or refill 0) gives no limiter.
std::shared_ptr<const LimiterTable> build_limiter_table(const std::vector<RateLimitSetting>& settings,
                                                        async::Clock& clock);

// The profile's rate limits as limiter settings: initial = max = burst, refill = limit every second.
// An entry whose limit or burst is 0 or less leaves its command without a limiter; each such entry is
// logged once (warning "invalid rate limit ignored") when `log` is given.
std::vector<RateLimitSetting> rate_limits_to_buckets(const std::vector<quote_proto::RateLimit>& limits,
                                                     QuoteLog* log = nullptr);

// ---- connection ----

using WsReply = std::expected<Bytes, WsClientError>;

struct WsRequest {
  std::uint8_t command = 0;
  std::uint16_t timeout = 0;  // milliseconds, as written into the packet header
  Bytes body;
  async::OneShotSender<WsReply> reply;
};

namespace ws_event {
struct Push {
  std::uint8_t command = 0;
  Bytes body;  // already inflated
};
struct Error {
  WsClientError error;
};
}  // namespace ws_event
using WsEvent = std::variant<ws_event::Push, ws_event::Error>;

// The upgrade request: the URI and the headers added to the standard ones (Host, Connection, Upgrade,
// version and key are made by the handshake itself), in order; a name may appear twice.
struct WsUpgradeRequest {
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A header name is a non-empty token; a header value holds no control character other than tab.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

// Language text ("zh-CN", "en", "zh-HK"), extra headers in their order, the URL and the data-centre
// decision. Extra headers with an invalid name or a control character in the value (tab allowed) are
// skipped; `x-dc-region` is added ("us"/"ap") unless an extra header of that name (any case) exists.
std::expected<WsUpgradeRequest, WsClientError> build_quote_ws_request(
    std::string_view language, const std::vector<std::pair<std::string, std::string>>& extra_headers,
    std::string_view url, bool data_center_is_us);

// How the connection reaches the server. TLS ("wss") always verifies the peer against the system's
// roots (SSL_CERT_FILE / SSL_CERT_DIR are honoured), checks the host name and sends SNI.
struct WsConnectOptions {
  async::Clock* clock = nullptr;  // the steady clock when none
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(5);
  std::chrono::steady_clock::duration heartbeat_timeout = std::chrono::seconds(120);
  std::shared_ptr<QuoteLog> log;  // "ping" and "heartbeat timeout"; discarded when none
};

class OpenApiWsClient {
 public:
  OpenApiWsClient() = default;
  OpenApiWsClient(async::ChannelSender<WsRequest> requests, std::shared_ptr<const LimiterTable> limiters,
                  async::Clock* clock)
      : requests_(std::move(requests)), limiters_(std::move(limiters)), clock_(clock) {}

  const async::ChannelSender<WsRequest>& requests() const { return requests_; }
  const std::shared_ptr<const LimiterTable>& limiters() const { return limiters_; }
  void set_limiters(std::shared_ptr<const LimiterTable> table) { limiters_ = std::move(table); }
  async::Clock& clock() const;

 private:
  async::ChannelSender<WsRequest> requests_;
  std::shared_ptr<const LimiterTable> limiters_;
  async::Clock* clock_ = nullptr;
};

// Connects and upgrades (one time-out for both), appends version, codec and platform to the query and
// starts the connection task on a strand of the caller's executor.
boost::asio::awaitable<std::expected<OpenApiWsClient, WsClientError>> ws_client_open(
    WsUpgradeRequest request, std::uint32_t protocol_version, std::uint32_t codec, std::uint32_t platform,
    async::ChannelSender<WsEvent> event_sender, std::vector<RateLimitSetting> rate_limits,
    WsConnectOptions options = {});

// The URI with version, codec and platform appended to the query; ParseUrl when it does not parse.
std::expected<std::string, WsClientError> append_connection_query(std::string_view uri, std::uint32_t protocol_version,
                                                                  std::uint32_t codec, std::uint32_t platform);

// ---- requests ----

inline constexpr std::chrono::seconds kReplyWait{30};

// The header time-out: whole milliseconds of `timeout`, at most 60,000; 30,000 without one.
std::uint16_t header_timeout(std::optional<std::chrono::nanoseconds> timeout);

boost::asio::awaitable<WsReply> ws_request_raw(const OpenApiWsClient& client, std::uint8_t command,
                                               std::optional<std::chrono::nanoseconds> timeout, Bytes body);

struct WsSession {
  std::string session_id;
  std::chrono::system_clock::time_point expires;
  std::uint32_t limit = 0;
  std::uint32_t online = 0;
};

quote_proto::StringMap build_auth_metadata(std::string_view language, std::optional<bool> enable_overnight);

// Auth's `expires` names the end in Unix milliseconds (a moment already past gives an expired session);
// Reconnect's is a length in milliseconds.
WsSession session_from_auth(const quote_proto::AuthResponse& reply, std::chrono::system_clock::time_point now);
WsSession session_from_reconnect(const quote_proto::ReconnectResponse& reply, std::chrono::system_clock::time_point now);

boost::asio::awaitable<std::expected<WsSession, WsClientError>> ws_request_auth(const OpenApiWsClient& client,
                                                                                quote_proto::AuthRequest request,
                                                                                QuoteLog& log);
boost::asio::awaitable<std::expected<WsSession, WsClientError>> ws_request_reconnect(
    const OpenApiWsClient& client, quote_proto::ReconnectRequest request, QuoteLog& log);
boost::asio::awaitable<std::expected<void, WsClientError>> ws_request_sub_unsub(
    const OpenApiWsClient& client, std::uint8_t command, std::optional<std::chrono::nanoseconds> timeout,
    quote_proto::SubscribeRequest request, QuoteLog& log);
boost::asio::awaitable<std::expected<void, WsClientError>> ws_request_sub_unsub(
    const OpenApiWsClient& client, std::uint8_t command, std::optional<std::chrono::nanoseconds> timeout,
    quote_proto::UnsubscribeRequest request, QuoteLog& log);

// Replaces the client's limiter table as a whole.
void ws_set_rate_limit(OpenApiWsClient& client, const std::vector<RateLimitSetting>& settings);

// "******" in place of a secret in debug texts.
std::string masked_debug_text(quote_proto::AuthRequest request);
std::string masked_debug_text(quote_proto::ReconnectRequest request);
std::string masked_debug_text(quote_proto::AuthResponse reply);
std::string masked_debug_text(quote_proto::ReconnectResponse reply);

}  // namespace kestrova::openapi
