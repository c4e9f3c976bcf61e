/*
 * Opens a WebSocket and carries many concurrent requests over it. ws_client_open does the lookup,
 * TLS and upgrade on one strand, leaves a detached ws_event_loop running there and returns a
 * handle. ws_request_raw takes a rate-limit token, queues a request through the handle and waits
 * on a one-shot slot; the request loop numbers and writes it, and the read loop finds the slot
 * again by the reply's id. The connection's loops share its state without a lock because they run
 * on that strand. The typed requests encode, log and decode around ws_request_raw.
 */
#include "openapi/ws_client.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "async/lookup.h"
#include "async/race.h"
#include "openapi/https_client.h"

namespace kestrova::openapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// ---- rate limits ----

RateLimiter::RateLimiter(const RateLimitSetting& setting, async::Clock& clock)
    : clock_(clock),
      tokens_(std::min(setting.initial, setting.max)),
      max_(setting.max),
      refill_(setting.refill),
      interval_(setting.interval > async::Clock::duration::zero() ? setting.interval : std::chrono::seconds(1)),
      next_refill_(clock.now() + interval_) {}

// Adds the tokens of the periods that have passed; the caller must hold mutex_. With next_refill_
// at 10 s, a 1 s interval and now at 12.5 s, periods is 2 + 1 = 3 and next_refill_ moves to 13 s.
// Advancing by whole periods, not from now, keeps the refill times on a fixed grid however late
// the call comes.
void RateLimiter::refill_locked(async::Clock::time_point now) {
  if (now < next_refill_) return;
  auto periods = (now - next_refill_) / interval_ + 1;
  std::uint64_t added = static_cast<std::uint64_t>(periods) * refill_;
  // Summed in 64 bits before the cap, so a long idle stretch does not wrap the 32-bit count: 5
  // tokens plus 3 periods of 10 give 35, cut to 20 when max_ is 20.
  tokens_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(max_, tokens_ + added));
  next_refill_ += periods * interval_;
}

// Credits due periods first, so the count is current even after an idle stretch. It does not wait
// in queue_, so an acquire may change the number as soon as it is returned.
std::uint32_t RateLimiter::available() {
  std::lock_guard lock(mutex_);
  refill_locked(clock_.now());
  return tokens_;
}

// Takes one token, or sleeps until the next refill and tries again. Two locks are at work: queue_
// is held across the sleep, mutex_ just around the counters.
awaitable<void> RateLimiter::acquire() {
  // Holding the queue's lock while waiting for a refill keeps the takers in arrival order.
  auto turn = co_await queue_.async_lock();
  for (;;) {
    async::Clock::time_point wake;
    {
      std::lock_guard lock(mutex_);
      refill_locked(clock_.now());
      if (tokens_ > 0) {
        --tokens_;
        co_return;
      }
      // Copied out so that mutex_ is released before the co_await; holding it there would block
      // available() for the whole sleep.
      wake = next_refill_;
    }
    co_await clock_.sleep_until(wake);
  }
}

// Builds a fresh table with one bucket per command. Later entries win: a repeated command replaces
// the earlier bucket, and a zero max or refill removes it. ws_request_raw lets a command without
// an entry pass unlimited.
std::shared_ptr<const LimiterTable> build_limiter_table(const std::vector<RateLimitSetting>& settings,
                                                        async::Clock& clock) {
  auto table = std::make_shared<LimiterTable>();
  for (const auto& s : settings) {
    if (s.max == 0 || s.refill == 0) {
      table->erase(s.command);
      continue;
    }
    (*table)[s.command] = std::make_shared<RateLimiter>(s, clock);
  }
  return table;
}

// A limit of 10 with a burst of 20 becomes a bucket that starts full at 20 and regains 10 tokens a
// second. A null log just drops the warning about invalid entries.
std::vector<RateLimitSetting> rate_limits_to_buckets(const std::vector<quote_proto::RateLimit>& limits,
                                                     QuoteLog* log) {
  std::vector<RateLimitSetting> out;
  out.reserve(limits.size());
  for (const auto& l : limits) {
    // Commands are one byte in the limiter table, so the low 8 bits are kept: 261 becomes 5.
    auto command = static_cast<std::uint8_t>(static_cast<std::int32_t>(l.command) & 0xFF);
    if (l.limit <= 0 || l.burst <= 0) {
      // A bucket that never holds or regains a token would make every request of the command wait
      // for ever: the command goes unlimited instead.
      if (log) {
        log->warn("invalid rate limit ignored", {{"command", std::to_string(command)},
                                                 {"limit", std::to_string(l.limit)},
                                                 {"burst", std::to_string(l.burst)}});
      }
      // The zeros make build_limiter_table erase the command's entry, so this also undoes a valid
      // limit that came earlier in the same list.
      out.push_back(RateLimitSetting{command, 0, 0, 0, std::chrono::seconds(1)});
      continue;
    }
    auto burst = static_cast<std::uint32_t>(l.burst);
    out.push_back(RateLimitSetting{command, burst, burst, static_cast<std::uint32_t>(l.limit), std::chrono::seconds(1)});
  }
  return out;
}

// Replaces the whole table, so a command missing from settings becomes unlimited and the new
// buckets start from their initial count, whatever the old ones had left.
void ws_set_rate_limit(OpenApiWsClient& client, const std::vector<RateLimitSetting>& settings) {
  client.set_limiters(build_limiter_table(settings, client.clock()));
}

async::Clock& OpenApiWsClient::clock() const { return clock_ ? *clock_ : async::steady_clock(); }

// ---- the upgrade request ----

namespace {

// Takes an unsigned char because std::isalnum has undefined behaviour for negative values other
// than EOF, and a plain char above 0x7F can be negative.
bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Refuses control characters except tab (0x09). Carriage return and line feed are among them, so a
// value cannot end its header line early. Bytes from 0x80 up and an empty value pass.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F;
  });
}

// Checks the URL and gathers the headers without touching the network. The uri is stored as given;
// open_on_strand adds the version, codec and platform parameters later.
std::expected<WsUpgradeRequest, WsClientError> build_quote_ws_request(
    std::string_view language, const std::vector<std::pair<std::string, std::string>>& extra_headers,
    std::string_view url, bool data_center_is_us) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(WsClientError{ws_error::WebSocket{"URL error: " + parsed.error().message()}});
  auto scheme = parsed->scheme();
  // Compared exactly, so the scheme must be in lower case: "WSS" is refused.
  if (scheme != "ws" && scheme != "wss") {
    return std::unexpected(WsClientError{ws_error::WebSocket{"URL error: unsupported URL scheme: " + std::string(scheme)}});
  }
  if (parsed->host().empty()) {
    return std::unexpected(WsClientError{ws_error::WebSocket{"URL error: no host name in the URL"}});
  }
  WsUpgradeRequest request;
  request.uri = std::string(url);
  request.headers.emplace_back("accept-language", std::string(language));
  bool has_region = false;
  for (const auto& [name, value] : extra_headers) {
    // A bad header is skipped without failing the call. An x-dc-region with an invalid value
    // therefore does not count as set, and the default region below is used.
    if (!valid_header_name(name) || !valid_header_value(value)) continue;
    request.headers.emplace_back(name, value);
    if (ascii_iequals(name, "x-dc-region")) has_region = true;
  }
  if (!has_region) request.headers.emplace_back("x-dc-region", data_center_is_us ? "us" : "ap");
  return request;
}

// Keeps a query that is already there and adds behind it: "/p?a=1" with version 1, codec 2 and
// platform 3 gives "/p?a=1&version=1&codec=2&platform=3".
std::expected<std::string, WsClientError> append_connection_query(std::string_view uri, std::uint32_t protocol_version,
                                                                  std::uint32_t codec, std::uint32_t platform) {
  auto parsed = boost::urls::parse_uri_reference(uri);
  if (!parsed) return std::unexpected(WsClientError{ws_error::ParseUrl{parsed.error().message()}});
  // The parse result is a read-only view into uri; editing the parameters needs this owning copy.
  boost::urls::url u(*parsed);
  auto params = u.params();
  params.append({"version", std::to_string(protocol_version)});
  params.append({"codec", std::to_string(codec)});
  params.append({"platform", std::to_string(platform)});
  return std::string(u.buffer());
}

// ---- the connection task ----

namespace {

template <class Stream>
struct Connection : std::enable_shared_from_this<Connection<Stream>> {
  // Must stay declared before ws, since members are destroyed in reverse order. Null for a
  // connection without TLS.
  std::shared_ptr<ssl::context> tls;  // outlives the stream
  websocket::stream<Stream> ws;
  // Held by reference, so a clock passed in the options must live as long as the connection.
  async::Clock& clock;
  std::shared_ptr<QuoteLog> log;
  async::Clock::duration heartbeat_timeout;
  // Reply slots by request id. A request that timed out in ws_request_raw keeps its slot until a
  // reply comes, its id is reused or the connection ends.
  std::map<std::uint32_t, async::OneShotSender<WsReply>> pending;
  std::uint32_t last_request_id = 0;
  async::Clock::time_point last_ping;
  bool pong_seen = false;
  // Set when a close frame arrives, so that read_loop can tell a close announced by the peer from
  // a socket that just dropped.
  bool close_seen = false;
  // Set once, by the first of the three loops that ends: none for a normal end.
  std::optional<std::optional<WsClientError>> outcome;

  template <class... Args>
  Connection(std::shared_ptr<ssl::context> ctx, async::Clock& c, std::shared_ptr<QuoteLog> l, async::Clock::duration hb,
             Args&&... args)
      : tls(std::move(ctx)), ws(std::forward<Args>(args)...), clock(c), log(std::move(l)), heartbeat_timeout(hb) {}

  // The first result wins and later calls do nothing. Passing nullopt still fills the outer
  // optional, which marks a normal end. Closing the socket makes a read or write suspended in
  // another loop complete, so that loop wakes, sees outcome and leaves.
  void end(std::optional<WsClientError> result) {
    if (outcome) return;
    outcome = std::move(result);
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  awaitable<void> read_loop(async::ChannelSender<WsEvent> events) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
      // The connection may have ended while the read was suspended. That outcome stands, and the
      // error that closing the socket caused here is not reported.
      if (outcome) co_return;
      if (pong_seen) {
        end(WsClientError{ws_error::UnexpectedResponse{}});
        co_return;
      }
      if (ec) {
        // A close frame with a code yields ConnectionClosed with code and reason; one without a
        // code counts as an unexpected response. With no close frame, an end of stream, a
        // truncated TLS stream or a time-out is ConnectionClosed without a reason, and other
        // errors keep their own text.
        if (close_seen) {
          const auto& reason = ws.reason();
          if (reason.code == websocket::close_code::none) {
            end(WsClientError{ws_error::UnexpectedResponse{}});
          } else {
            end(WsClientError{ws_error::ConnectionClosed{
                ws_error::CloseReason{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.c_str())}}});
          }
        } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == beast::error::timeout) {
          end(WsClientError{ws_error::ConnectionClosed{}});
        } else {
          end(WsClientError{ws_error::WebSocket{ec.message()}});
        }
        co_return;
      }
      // Packets travel in binary messages, so a text message breaks the protocol and ends the
      // connection, as does a packet that fails to decode.
      if (ws.got_text()) {
        end(WsClientError{ws_error::UnexpectedResponse{}});
        co_return;
      }
      auto data = buffer.cdata();
      auto packet = decode_packet({static_cast<const std::uint8_t*>(data.data()), data.size()});
      if (!packet) {
        end(WsClientError{ws_error::UnexpectedResponse{}});
        co_return;
      }
      // Requests go from this client to the server; one coming the other way ends the connection.
      if (std::holds_alternative<RequestPacket>(*packet)) {
        end(WsClientError{ws_error::UnexpectedResponse{}});
        co_return;
      }
      if (auto* push = std::get_if<PushPacket>(&*packet)) {
        events.send(ws_event::Push{push->command, std::move(push->body)});
        continue;
      }
      auto& reply = std::get<ResponsePacket>(*packet);
      auto slot = pending.find(reply.request_id);
      // No slot means that nobody waits for this id, for example after a second reply to the same
      // request. The reply is dropped and the connection goes on.
      if (slot == pending.end()) continue;
      // Moved out before the erase, which would otherwise destroy the sender before it could
      // answer.
      auto sender = std::move(slot->second);
      pending.erase(slot);
      if (reply.status == 0) {
        sender.send(std::move(reply.body));
      } else {
        std::optional<WsResponseErrorDetail> detail;
        // The body of a failed reply may carry a code and message. If it does not decode, the
        // requester still gets the status, with detail left empty.
        if (auto decoded = quote_proto::decode_ws_error(reply.body)) {
          detail = WsResponseErrorDetail{decoded->code, decoded->msg};
        }
        sender.send(std::unexpected(WsClientError{ws_error::ResponseError{reply.status, std::move(detail)}}));
      }
    }
  }

  // Numbers, registers and writes one request at a time. Waiting for each write before taking the
  // next request matters, because a WebSocket stream allows one outstanding write. The first id on
  // a connection is 1.
  awaitable<void> request_loop(async::ChannelReceiver<WsRequest>& requests) {
    for (;;) {
      auto [ec, request] = co_await requests.async_receive(asio::as_tuple(use_awaitable));
      if (outcome) co_return;
      if (ec) co_return;  // cancelled: another loop ended the connection
      // An empty receive without an error is a normal end: no Error event is sent.
      if (!request) {
        end(std::nullopt);
        co_return;
      }
      std::uint32_t id = ++last_request_id;  // wraps from 4,294,967,295 to 0
      auto frame = encode_request_packet(RequestPacket{request->command, id, request->timeout, std::move(request->body), {}});
      if (!frame) {
        // Only a body beyond the packet's length field: this request alone fails.
        request->reply.send(std::unexpected(WsClientError{ws_error::WebSocket{"request body too large"}}));
        continue;
      }
      // An older requester still registered under this id (only after the counter wrapped) is dropped
      // and sees the client closed.
      pending.insert_or_assign(id, std::move(request->reply));
      // The slot is registered before this point because the reply can be read before the write's
      // completion is handled. The frame is a local that stays alive across the await, as the
      // write does not copy it.
      auto [wec, written] = co_await ws.async_write(asio::buffer(*frame), asio::as_tuple(use_awaitable));
      if (outcome) co_return;
      if (wec) {
        end(WsClientError{ws_error::WebSocket{wec.message()}});
        co_return;
      }
    }
  }

  // Compares the age of the last ping with the heartbeat time-out once a second. Pushes and
  // replies do not refresh last_ping, so a connection that carries data but no pings still ends.
  awaitable<void> tick_loop() {
    auto next = clock.now();
    try {
      for (;;) {
        co_await clock.sleep_until(next);
        if (outcome) co_return;
        // Counted from the planned time, not from now, so the ticks do not drift.
        next += std::chrono::seconds(1);
        // The comparison is strict: with a 30 s time-out and a ping at 100 s, a tick at exactly
        // 130 s passes and the one at 131 s ends the connection.
        if (clock.now() - last_ping > heartbeat_timeout) {
          log->info("heartbeat timeout");
          end(WsClientError{ws_error::ConnectionClosed{}});
          co_return;
        }
      }
    } catch (const boost::system::system_error&) {
      // cancelled: another loop ended the connection
    }
  }
};

template <class Stream>
awaitable<void> ws_event_loop(std::shared_ptr<Connection<Stream>> c, async::ChannelReceiver<WsRequest> requests,
                              async::ChannelSender<WsEvent> events) {
  using namespace asio::experimental::awaitable_operators;
  // The heartbeat starts here, so time spent on connecting does not count and the first ping has a
  // full time-out to arrive.
  c->last_ping = c->clock.now();
  // Finishes when one loop returns, after cancelling the other two and waiting for them, so no
  // loop is still using requests or the connection below this line.
  co_await (c->read_loop(events) || c->request_loop(requests) || c->tick_loop());
  // A loop can return without calling end, as request_loop does on a receive error; that counts as
  // a normal end. emplace is needed because assigning std::nullopt would leave the outer optional
  // empty, and the dereference below relies on it being filled.
  if (!c->outcome) c->outcome.emplace(std::nullopt);
  if (auto& error = *c->outcome) {
    events.send(ws_event::Error{*error});
    // After an error, waiting requesters get Cancelled. After a normal end nothing is sent:
    // clearing the map drops their slots, and they see the client closed.
    for (auto& [id, slot] : c->pending) slot.send(std::unexpected(WsClientError{ws_error::Cancelled{}}));
  }
  c->pending.clear();
  boost::system::error_code ec;
  // Needed for the path on which no loop called end and the socket is still open.
  beast::get_lowest_layer(c->ws).socket().close(ec);
}

// Pings move the heartbeat (the stream answers them with a Pong of the same payload); a Pong is not
// something this client ever asked for.
template <class Stream>
void watch_control_frames(Connection<Stream>& c) {
  // Runs inside the stream's read operation, so on the strand and just while read_loop is reading.
  // It holds a raw pointer because the stream owning the callback belongs to the connection; a
  // shared_ptr here would form a cycle and keep both alive.
  c.ws.control_callback([raw = &c](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) {
      raw->log->debug("ping");
      raw->last_ping = raw->clock.now();
    } else if (kind == websocket::frame_type::close) {
      raw->close_seen = true;
    } else if (kind == websocket::frame_type::pong) {
      raw->pong_seen = true;
      raw->end(WsClientError{ws_error::UnexpectedResponse{}});
    }
  });
}

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string target;  // path and query
};

// Splits the final URL into what the lookup, TLS and the upgrade need. "wss" without a port gives
// 443 and "ws" gives 80. An empty path becomes "/", since the upgrade's request line needs one,
// and a fragment is left out.
std::expected<Target, WsClientError> split_target(std::string_view uri) {
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) return std::unexpected(WsClientError{ws_error::ParseUrl{parsed.error().message()}});
  Target t;
  t.tls = parsed->scheme() == "wss";
  if (!t.tls && parsed->scheme() != "ws") {
    return std::unexpected(WsClientError{ws_error::WebSocket{"URL error: unsupported URL scheme: " + std::string(parsed->scheme())}});
  }
  t.host = parsed->host_address();
  if (parsed->host_type() == boost::urls::host_type::ipv6) {
    t.host = t.host.substr(1, t.host.size() - 2);
  }
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(parsed->encoded_host_and_port());
  t.target = std::string(parsed->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (parsed->has_query()) t.target += "?" + std::string(parsed->encoded_query());
  return t;
}

// The stream's expiry closes the socket, so a time-out may surface as any error of the step it cut.
WsClientError open_error(const boost::system::error_code& ec, std::chrono::steady_clock::time_point deadline) {
  // Past the deadline an error counts as a time-out whatever its code, even a refused connection.
  if (ec == beast::error::timeout || std::chrono::steady_clock::now() >= deadline) {
    return WsClientError{ws_error::ConnectTimeout{}};
  }
  return WsClientError{ws_error::WebSocket{ec.message()}};
}

template <class Stream>
void decorate(websocket::stream<Stream>& ws, const WsUpgradeRequest& request) {
  // The decorator applies when the upgrade request is built, so it must be installed before
  // async_handshake. It holds its own copy of the headers. insert keeps repeated names, where set
  // would replace the earlier value.
  ws.set_option(websocket::stream_base::decorator([headers = request.headers](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "kestrova-openapi");
    for (const auto& [name, value] : headers) req.insert(name, value);
  }));
  // A larger message makes the read fail, which ends the connection through read_loop.
  ws.read_message_max(11 + kMaxPacketBodySize + 24);
  ws.binary(true);
  // Sends each message as a single frame.
  ws.auto_fragment(false);
}

// Runs on the connection's strand, as does everything the stream completes: the stream's time-out
// handler must never run beside one of its operations on another thread.
awaitable<std::expected<OpenApiWsClient, WsClientError>> open_on_strand(
    asio::strand<asio::any_io_executor> strand, WsUpgradeRequest request, std::uint32_t protocol_version,
    std::uint32_t codec, std::uint32_t platform, async::ChannelSender<WsEvent> event_sender,
    std::vector<RateLimitSetting> rate_limits, WsConnectOptions options) {
  auto uri = append_connection_query(request.uri, protocol_version, codec, platform);
  if (!uri) co_return std::unexpected(uri.error());
  request.uri = *uri;
  auto target = split_target(request.uri);
  if (!target) co_return std::unexpected(target.error());
  async::Clock& clock = options.clock ? *options.clock : async::steady_clock();
  auto log = options.log ? options.log : discarding_quote_log();

  // One time-out for all of it: the name lookup, connecting, TLS and the upgrade. The lookup runs on a
  // thread of its own that the race abandons at the deadline (async/lookup.h); the stream's expiry
  // ends the steps after it.
  auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  auto resolved =
      co_await async::race(async::resolve_tcp(target->host, target->port), async::sleep_for(options.connect_timeout));
  // Empty when the sleep won the race. The deadline is compared too, because a lookup that
  // finishes at the last moment leaves no time to connect.
  if (!resolved || std::chrono::steady_clock::now() >= deadline) {
    co_return std::unexpected(WsClientError{ws_error::ConnectTimeout{}});
  }
  auto& [rec, endpoints] = *resolved;
  if (rec) co_return std::unexpected(WsClientError{ws_error::WebSocket{rec.message()}});

  auto [requests_tx, requests_rx] = async::make_channel<WsRequest>();
  auto limiters = build_limiter_table(rate_limits, clock);

  if (target->tls) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
    using Stream = ssl::stream<beast::tcp_stream>;
    auto c = std::make_shared<Connection<Stream>>(ctx, clock, log, options.heartbeat_timeout, strand, *ctx);
    auto& lowest = beast::get_lowest_layer(c->ws);
    // An absolute time, so connecting, the TLS handshake and the upgrade share what the lookup has
    // left instead of getting a full time-out each.
    lowest.expires_at(deadline);
    auto [cec, ep] = co_await lowest.async_connect(endpoints, asio::as_tuple(use_awaitable));
    if (cec) co_return std::unexpected(open_error(cec, deadline));
    auto& tls_stream = c->ws.next_layer();
    // The server name has to be set before the handshake, since it travels in the client's first
    // TLS message.
    if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), target->host.c_str())) {
      co_return std::unexpected(WsClientError{ws_error::WebSocket{"cannot set the TLS server name"}});
    }
    // verify_peer alone checks the certificate chain; this adds the check that the certificate was
    // issued for the host in the URL. It too must be in place before the handshake.
    tls_stream.set_verify_callback(ssl::host_name_verification(target->host));
    auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, asio::as_tuple(use_awaitable));
    if (hec) co_return std::unexpected(open_error(hec, deadline));
    decorate(c->ws, request);
    auto [wec] = co_await c->ws.async_handshake(target->host_header, target->target, asio::as_tuple(use_awaitable));
    if (wec) co_return std::unexpected(open_error(wec, deadline));
    // Without this the connect deadline would stay armed and cut the working connection; from here
    // on tick_loop watches it.
    lowest.expires_never();
    // Installed before the event loop starts, so the first read already sees pings and close
    // frames.
    watch_control_frames(*c);
    // The coroutine holds a shared_ptr to the connection, which keeps it alive after this function
    // returns.
    asio::co_spawn(strand, ws_event_loop(c, std::move(requests_rx), std::move(event_sender)), asio::detached);
  } else {
    using Stream = beast::tcp_stream;
    // Same steps as above without the TLS handshake, hence no context.
    auto c = std::make_shared<Connection<Stream>>(nullptr, clock, log, options.heartbeat_timeout, strand);
    auto& lowest = beast::get_lowest_layer(c->ws);
    lowest.expires_at(deadline);
    auto [cec, ep] = co_await lowest.async_connect(endpoints, asio::as_tuple(use_awaitable));
    if (cec) co_return std::unexpected(open_error(cec, deadline));
    decorate(c->ws, request);
    auto [wec] = co_await c->ws.async_handshake(target->host_header, target->target, asio::as_tuple(use_awaitable));
    if (wec) co_return std::unexpected(open_error(wec, deadline));
    lowest.expires_never();
    watch_control_frames(*c);
    asio::co_spawn(strand, ws_event_loop(c, std::move(requests_rx), std::move(event_sender)), asio::detached);
  }
  co_return OpenApiWsClient(std::move(requests_tx), std::move(limiters), options.clock);
}

}  // namespace

awaitable<std::expected<OpenApiWsClient, WsClientError>> ws_client_open(
    WsUpgradeRequest request, std::uint32_t protocol_version, std::uint32_t codec, std::uint32_t platform,
    async::ChannelSender<WsEvent> event_sender, std::vector<RateLimitSetting> rate_limits, WsConnectOptions options) {
  // The strand wraps the caller's executor. The opening runs on it through co_spawn, and the
  // caller resumes on its own executor with the result.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand,
                                    open_on_strand(strand, std::move(request), protocol_version, codec, platform,
                                                   std::move(event_sender), std::move(rate_limits), std::move(options)),
                                    use_awaitable);
}

// ---- requests ----

std::uint16_t header_timeout(std::optional<std::chrono::nanoseconds> timeout) {
  // Milliseconds for the packet's 16-bit field: no value gives 30000, 5 s gives 5000, 90 s is
  // capped at 60000 and a negative time becomes 0.
  if (!timeout) return 30000;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout).count();
  if (ms < 0) ms = 0;
  return static_cast<std::uint16_t>(std::min<std::int64_t>(ms, 60000));
}

// The timeout goes into the packet header; the local wait is kReplyWait whatever its value. That
// wait starts once the request is queued, so time spent waiting for a rate-limit token comes on
// top.
awaitable<WsReply> ws_request_raw(const OpenApiWsClient& client, std::uint8_t command,
                                  std::optional<std::chrono::nanoseconds> timeout, Bytes body) {
  if (const auto& table = client.limiters()) {
    if (auto limiter = table->find(command); limiter != table->end()) {
      // A copy of the shared pointer, because ws_set_rate_limit may replace the table while
      // acquire is suspended; the old bucket must outlive the wait.
      auto keep = limiter->second;
      co_await keep->acquire();
    }
  }
  auto& clock = client.clock();
  auto [reply_tx, reply_rx] = async::make_oneshot<WsReply>();
  // The handle is not touched after the request is queued: only the reply slot and the clock are.
  if (!client.requests().send(WsRequest{command, header_timeout(timeout), std::move(body), std::move(reply_tx)})) {
    co_return std::unexpected(WsClientError{ws_error::ClientClosed{}});
  }
  // Three layers come back: an empty race result means the wait ran out, an empty receive means
  // the slot was dropped unanswered, and the innermost value is the reply body or the error sent
  // by a connection loop.
  auto reply = co_await async::race(reply_rx.async_receive(), clock.sleep_for(kReplyWait));
  if (!reply) co_return std::unexpected(WsClientError{ws_error::RequestTimeout{}});
  if (!*reply) co_return std::unexpected(WsClientError{ws_error::ClientClosed{}});
  co_return std::move(**reply);
}

quote_proto::StringMap build_auth_metadata(std::string_view language, std::optional<bool> enable_overnight) {
  quote_proto::StringMap metadata;
  metadata.emplace("accept-language", std::string(language));
  // Unset and false are treated alike: the key is left out, not sent as "false".
  if (enable_overnight.value_or(false)) metadata.emplace("need_over_night_quote", "true");
  return metadata;
}

// Treats expires as a moment in milliseconds since the epoch: an expires 60,000 above now_ms gives
// a session that ends 60 s after now.
WsSession session_from_auth(const quote_proto::AuthResponse& reply, std::chrono::system_clock::time_point now) {
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // A reply naming a moment already past gives a session that has expired (now minus the difference).
  auto remaining = std::chrono::milliseconds(reply.expires - now_ms);
  return WsSession{reply.session_id, now + remaining, reply.limit, reply.online};
}

// Unlike session_from_auth, treats expires as a duration: 60,000 means 60 s from now, with no
// epoch arithmetic.
WsSession session_from_reconnect(const quote_proto::ReconnectResponse& reply, std::chrono::system_clock::time_point now) {
  return WsSession{reply.session_id, now + std::chrono::milliseconds(reply.expires), reply.limit, reply.online};
}

// Takes its argument by value, as do the overloads below, so the mask overwrites a copy and the
// caller can still encode the real token.
std::string masked_debug_text(quote_proto::AuthRequest request) {
  request.token = "******";
  return quote_proto::debug_text(request);
}
std::string masked_debug_text(quote_proto::ReconnectRequest request) {
  request.session_id = "******";
  return quote_proto::debug_text(request);
}
std::string masked_debug_text(quote_proto::AuthResponse reply) {
  reply.session_id = "******";
  return quote_proto::debug_text(reply);
}
std::string masked_debug_text(quote_proto::ReconnectResponse reply) {
  reply.session_id = "******";
  return quote_proto::debug_text(reply);
}

// Logs request and reply in masked form and turns the reply into a session. A transport or server
// error passes through unchanged; a body that does not decode gives DecodeMessage.
awaitable<std::expected<WsSession, WsClientError>> ws_request_auth(const OpenApiWsClient& client,
                                                                   quote_proto::AuthRequest request, QuoteLog& log) {
  log.info("ws request", {{"message", masked_debug_text(request)}});
  auto body = co_await ws_request_raw(client, static_cast<std::uint8_t>(quote_proto::Command::Auth),
                                      std::chrono::seconds(5), quote_proto::encode_auth_request(request));
  if (!body) co_return std::unexpected(body.error());
  auto reply = quote_proto::decode_auth_response(*body);
  if (!reply) co_return std::unexpected(WsClientError{ws_error::DecodeMessage{}});
  log.info("ws response", {{"message", masked_debug_text(*reply)}});
  // The time is read after the reply has arrived, so the wait for it does not distort the
  // remaining lifetime.
  co_return session_from_auth(*reply, std::chrono::system_clock::now());
}

awaitable<std::expected<WsSession, WsClientError>> ws_request_reconnect(const OpenApiWsClient& client,
                                                                        quote_proto::ReconnectRequest request,
                                                                        QuoteLog& log) {
  log.info("ws request", {{"message", masked_debug_text(request)}});
  auto body = co_await ws_request_raw(client, static_cast<std::uint8_t>(quote_proto::Command::Reconnect),
                                      std::chrono::seconds(5), quote_proto::encode_auth_request(request));
  if (!body) co_return std::unexpected(body.error());
  auto reply = quote_proto::decode_reconnect_response(*body);
  if (!reply) co_return std::unexpected(WsClientError{ws_error::DecodeMessage{}});
  log.info("ws response", {{"message", masked_debug_text(*reply)}});
  // The duration in the reply counts from this moment, not from when the request was sent.
  co_return session_from_reconnect(*reply, std::chrono::system_clock::now());
}

namespace {
// Shared by both subscription overloads. The request is logged without masking, so a type that
// carries a credential must not go through here.
template <class Request>
awaitable<std::expected<void, WsClientError>> sub_unsub(const OpenApiWsClient& client, std::uint8_t command,
                                                        std::optional<std::chrono::nanoseconds> timeout,
                                                        Request request, QuoteLog& log) {
  log.info("ws request", {{"message", quote_proto::debug_text(request)}});
  auto body = co_await ws_request_raw(client, command, timeout, quote_proto::encode_subscribe_request(request));
  if (!body) co_return std::unexpected(body.error());
  // Success carries no data, but the body must still decode as an empty message; otherwise the
  // call fails with DecodeMessage.
  auto reply = quote_proto::decode_empty_message(*body);
  if (!reply) co_return std::unexpected(WsClientError{ws_error::DecodeMessage{}});
  log.info("ws response", {{"message", quote_proto::debug_text(*reply)}});
  co_return std::expected<void, WsClientError>{};
}
}  // namespace

// Not a coroutine itself: it hands back sub_unsub's awaitable. The request moves into that
// coroutine, while client and log stay references and must be alive while it is awaited.
awaitable<std::expected<void, WsClientError>> ws_request_sub_unsub(const OpenApiWsClient& client, std::uint8_t command,
                                                                   std::optional<std::chrono::nanoseconds> timeout,
                                                                   quote_proto::SubscribeRequest request, QuoteLog& log) {
  return sub_unsub(client, command, timeout, std::move(request), log);
}

awaitable<std::expected<void, WsClientError>> ws_request_sub_unsub(const OpenApiWsClient& client, std::uint8_t command,
                                                                   std::optional<std::chrono::nanoseconds> timeout,
                                                                   quote_proto::UnsubscribeRequest request,
                                                                   QuoteLog& log) {
  return sub_unsub(client, command, timeout, std::move(request), log);
}

}  // namespace kestrova::openapi
