// The quote WebSocket client against the fake quote server over TLS: upgrade, request ids, replies and
// their errors, pushes, the server's control frames, the heartbeat, the ends of a connection, the
// request time-outs and the per-command rate limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.h"
#include "openapi/tests/async_runner.h"
#include "openapi/tests/fake_quote_server.h"
#include "openapi/ws_client.h"

namespace kestrova::openapi {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::AsyncRunner;
using testing::FakeQuoteServer;
using namespace std::chrono_literals;

// ---- the upgrade request and the query ----

TEST(QuoteWsRequest, HeadersInOrderWithRegionAndSkippedExtras) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> extra;
    bool us;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // The region goes last and is ap or us by the flag, unless an extra header has that name in
  // another letter case: then eu stays and nothing is added. A value with a line break or DEL and
  // a name with a space are left out without failing the request, while a tab and bytes above 0x7f
  // pass. An extra accept-language is added beside the first, not in place of it.
  std::vector<Case> cases = {
      {{}, false, {{"accept-language", "en"}, {"x-dc-region", "ap"}}},
      {{}, true, {{"accept-language", "en"}, {"x-dc-region", "us"}}},
      {{{"X-DC-Region", "eu"}}, true, {{"accept-language", "en"}, {"X-DC-Region", "eu"}}},
      {{{"x-bad", "a\nb"}, {"x-good", "t\tab\xc3\xa9"}, {"bad name", "v"}, {"x-del", "a\x7f"}},
       false,
       {{"accept-language", "en"}, {"x-good", "t\tab\xc3\xa9"}, {"x-dc-region", "ap"}}},
      {{{"accept-language", "zh-CN"}}, false, {{"accept-language", "en"}, {"accept-language", "zh-CN"}, {"x-dc-region", "ap"}}},
  };
  for (const auto& c : cases) {
    auto r = build_quote_ws_request("en", c.extra, "wss://openapi-quote.example/v2", c.us);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->headers, c.want);
    EXPECT_EQ(r->uri, "wss://openapi-quote.example/v2");
  }
  EXPECT_FALSE(build_quote_ws_request("en", {}, "not a url", false).has_value());
  EXPECT_FALSE(build_quote_ws_request("en", {}, "https://host/v2", false).has_value());
}

TEST(QuoteWsRequest, ConnectionQueryAppendedAfterExistingPairs) {
  EXPECT_EQ(append_connection_query("wss://h/v2", 1, 1, 9).value(), "wss://h/v2?version=1&codec=1&platform=9");
  // Existing pairs are not merged: version=7 stays and a second version follows it.
  EXPECT_EQ(append_connection_query("wss://h/v2?a=b&version=7", 1, 1, 9).value(),
            "wss://h/v2?a=b&version=7&version=1&codec=1&platform=9");
  auto bad = append_connection_query("wss://h:99999999999/v2 x", 1, 1, 9);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(std::holds_alternative<ws_error::ParseUrl>(bad.error().kind));
}

TEST(QuoteWsRequest, HeaderTimeouts) {
  // The result is in milliseconds: 30 s when nothing is asked for, at most 60 s, and fractions cut
  // off, so 1500 us gives 1.
  EXPECT_EQ(header_timeout(std::nullopt), 30000);
  EXPECT_EQ(header_timeout(45s), 45000);
  EXPECT_EQ(header_timeout(90s), 60000);
  EXPECT_EQ(header_timeout(1500us), 1);
}

TEST(QuoteWsRequest, AuthMetadataAndSessions) {
  // An explicit false gives the same metadata as no value; the overnight key is sent for true
  // alone.
  EXPECT_EQ(build_auth_metadata("en", std::nullopt), (quote_proto::StringMap{{"accept-language", "en"}}));
  EXPECT_EQ(build_auth_metadata("zh-HK", false), (quote_proto::StringMap{{"accept-language", "zh-HK"}}));
  EXPECT_EQ(build_auth_metadata("zh-CN", true),
            (quote_proto::StringMap{{"accept-language", "zh-CN"}, {"need_over_night_quote", "true"}}));
  auto now = std::chrono::system_clock::now();
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // An Auth reply gives the expiry as milliseconds since the epoch, a reconnect reply, below, as
  // the time left. The exact equality holds because the time left is taken in whole milliseconds
  // and added to now; converting the stamp directly would fall short by now's part below a
  // millisecond.
  auto auth = session_from_auth({"s", now_ms + 3600000, 1, 2}, now);
  EXPECT_EQ(auth.expires - now, std::chrono::milliseconds(3600000));
  EXPECT_EQ(auth.limit, 1u);
  EXPECT_EQ(auth.online, 2u);
  auto past = session_from_auth({"s", now_ms - 1000, 0, 0}, now);
  EXPECT_LT(past.expires, now);
  auto re = session_from_reconnect({"s", 3600000, 0, 0}, now);
  EXPECT_EQ(re.expires - now, std::chrono::milliseconds(3600000));
  EXPECT_EQ(masked_debug_text(quote_proto::AuthRequest{"secret-otp", {}}).find("secret-otp"), std::string::npos);
  EXPECT_EQ(masked_debug_text(quote_proto::ReconnectRequest{"sess-9", {}}).find("sess-9"), std::string::npos);
}

// ---- rate limits ----

TEST(QuoteRateLimits, ProfileEntriesBecomeBuckets) {
  MemoryQuoteLog log;
  // Limit 10 with burst 20 becomes a bucket of 20 tokens that gains 10 a second. The entries with
  // 0 and -1 are logged here but still come out, so four go in and four come back; it is
  // build_limiter_table that gives those two no bucket.
  auto settings = rate_limits_to_buckets({{quote_proto::Command(11), 10, 20},
                                          {quote_proto::Command(0x10C), 5, 5},
                                          {quote_proto::Command(9), 0, 5},
                                          {quote_proto::Command(19), 5, -1}},
                                         &log);
  ASSERT_EQ(settings.size(), 4u);
  EXPECT_EQ(settings[0], (RateLimitSetting{11, 20, 20, 10, 1s}));
  EXPECT_EQ(settings[1].command, 12);  // the low byte
  async::ManualClock clock;
  auto table = build_limiter_table(settings, clock);
  EXPECT_TRUE(table->contains(11));
  EXPECT_FALSE(table->contains(9));
  EXPECT_FALSE(table->contains(19));
  EXPECT_EQ(log.count("invalid rate limit ignored"), 2u);
  // With the same command twice the later entry wins: the bucket holds 3 tokens, not 1.
  auto twice = build_limiter_table({{7, 1, 1, 1, 1s}, {7, 3, 3, 3, 1s}}, clock);
  EXPECT_EQ(twice->at(7)->available(), 3u);
}

TEST(QuoteRateLimits, BurstThenWaitForRefillInArrivalOrder) {
  AsyncRunner runner;
  async::ManualClock clock;
  RateLimiter limiter({11, 20, 20, 1, 1s}, clock);
  for (int i = 0; i < 20; ++i) runner.run(limiter.acquire());
  auto first = runner.start(limiter.acquire());
  EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout);  // the 21st waits, queued first
  // Started once the first has been seen waiting, so its place in the queue is certain.
  auto second = runner.start(limiter.acquire());
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  clock.advance(1s);  // one token: the first in line takes it
  AsyncRunner::wait(std::move(first));
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  clock.advance(1s);
  AsyncRunner::wait(std::move(second));
  EXPECT_EQ(limiter.available(), 0u);
}

// ---- against the fake ----

json profile_script() { return json{{"otps", {"otp-1"}}}; }

// Both ends belong to the test. Dropping events makes the client discard pushes, while dropping
// client ends the connection.
struct Link {
  OpenApiWsClient client;
  async::ChannelReceiver<WsEvent> events;
};

// The arguments are by value so that the coroutine owns them: with runner.start it can still be
// running after the caller's temporaries are gone.
asio::awaitable<std::expected<Link, WsClientError>> open_link(std::string url, WsConnectOptions options = {},
                                                              std::vector<RateLimitSetting> limits = {}) {
  auto [tx, rx] = async::make_channel<WsEvent>();
  auto request = build_quote_ws_request("en", {}, url, false);
  if (!request) co_return std::unexpected(request.error());
  // 1, 1 and 9 become version, codec and platform in the query string. The sending end of the
  // channel moves into the client, and the receiving end goes back to the caller.
  auto client = co_await ws_client_open(*request, 1, 1, 9, std::move(tx), std::move(limits), options);
  if (!client) co_return std::unexpected(client.error());
  co_return Link{std::move(*client), std::move(rx)};
}

asio::awaitable<std::optional<WsEvent>> next_event(async::ChannelReceiver<WsEvent>& events) {
  // The race gives an empty result when the 20 s pass first, and a value holding nothing when the
  // channel has closed; both become nullopt, so callers cannot tell a quiet end from a time-out.
  auto got = co_await async::race(events.async_receive(), async::sleep_for(20s));
  if (!got || !*got) co_return std::nullopt;
  co_return std::move(**got);
}

std::string error_text(const WsReply& r) { return r ? std::string("ok") : r.error().text(); }

std::string event_error_text(const std::optional<WsEvent>& e) {
  if (!e) return "no event";
  if (auto* err = std::get_if<ws_event::Error>(&*e)) return err->error.text();
  return "push";
}

class QuoteWsFake : public ::testing::Test {
 protected:
  // A connection still winding down on the runner's threads after a test's last line reads the clock,
  // so the threads are joined first; then the clock goes, ending the waits of its sleepers into the
  // stopped context, which drops them with itself.
  ~QuoteWsFake() override { runner.stop(); }

  // Declared before the clock, so destroyed after it: members go in reverse order, and the
  // sleepers woken by the clock's end still need this context.
  AsyncRunner runner;
  async::ManualClock clock;
};

TEST_F(QuoteWsFake, UpgradeRequestIdsAndReplies) {
  // The two replies to command 11 are used up in turn, one for each request; a command without a
  // script gets an empty success, as 6 does below.
  FakeQuoteServer fake(json{{"otps", {"otp-1"}},
                            {"replies", {{"11", json::array({json{{"raw_hex", "ff"}, {"status", 7}},
                                                             json{{"status", 5}, {"error", {{"code", 301}, {"msg", "no \"access\""}}}}})}}}});
  auto link = runner.run(open_link(fake.url()));
  ASSERT_TRUE(link.has_value()) << link.error().text();
  MemoryQuoteLog log;
  auto session = runner.run(ws_request_auth(link->client, {"otp-1", build_auth_metadata("en", true)}, log));
  ASSERT_TRUE(session.has_value()) << session.error().text();
  EXPECT_EQ(session->session_id, "sess-1");
  EXPECT_GT(session->expires, std::chrono::system_clock::now() + 50min);

  // The status decides: the body ff cannot be decoded, so the status 7 error is reported without
  // detail instead of as a decode error.
  auto r1 = runner.run(ws_request_raw(link->client, 11, std::nullopt, quote_proto::encode_multi_security_request({{"A.US"}})));
  EXPECT_EQ(error_text(r1), "response error: 7: detail:None");
  auto r2 = runner.run(ws_request_raw(link->client, 11, std::nullopt, {}));
  EXPECT_EQ(error_text(r2), "response error: 5: detail:Some(WsResponseErrorDetail { code: 301, msg: \"no \\\"access\\\"\" })");
  auto r3 = runner.run(ws_request_raw(link->client, 6, 45s, {}));
  ASSERT_TRUE(r3.has_value());
  EXPECT_TRUE(r3->empty());

  auto upgrades = fake.events_of("upgrade");
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0]["path"], "/v2");
  EXPECT_EQ(upgrades[0]["query"], "version=1&codec=1&platform=9");
  auto headers = upgrades[0]["headers"];
  EXPECT_THAT(headers, ::testing::Contains(json::array({"accept-language", "en"})));
  EXPECT_THAT(headers, ::testing::Contains(json::array({"x-dc-region", "ap"})));
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Ids start at 1 and grow by one in sending order, Auth included. The time-outs sent along are
  // in milliseconds: 5000 for Auth, 30000 by default, 45000 as asked.
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i]["request_id"], i + 1);
  EXPECT_EQ(requests[0]["command"], 2);
  EXPECT_EQ(requests[0]["timeout"], 5000);
  EXPECT_EQ(requests[0]["message"]["token"], "otp-1");
  EXPECT_EQ(requests[0]["message"]["metadata"], (json{{"accept-language", "en"}, {"need_over_night_quote", "true"}}));
  EXPECT_EQ(requests[1]["timeout"], 30000);
  EXPECT_EQ(requests[3]["timeout"], 45000);
  // The token must not reach the log. The counts below are 1 although four requests went out,
  // because the log was handed to ws_request_auth alone.
  for (const auto& e : log.entries()) EXPECT_EQ(e.field("message").find("otp-1"), std::string::npos);
  EXPECT_EQ(log.count("ws request"), 1u);
  EXPECT_EQ(log.count("ws response"), 1u);

  // A new connection counts from 1 again.
  auto again = runner.run(open_link(fake.url()));
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(runner.run(ws_request_raw(again->client, 6, std::nullopt, {})).has_value());
  // The first link is still open, so the count belongs to the connection, not to the process.
  auto last = fake.requests().back();
  EXPECT_EQ(last["conn"], 2);
  EXPECT_EQ(last["request_id"], 1);
}

TEST_F(QuoteWsFake, RejectedAuthAndUndecodableReplies) {
  FakeQuoteServer fake(json{{"otps", {"otp-1"}}, {"replies", {{"6", json::array({json{{"raw_hex", "ff"}}})}}}});
  auto link = runner.run(open_link(fake.url()));
  ASSERT_TRUE(link.has_value()) << link.error().text();
  MemoryQuoteLog log;
  auto session = runner.run(ws_request_auth(link->client, {"wrong", {}}, log));
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().text(), "response error: 3: detail:Some(WsResponseErrorDetail { code: 401003, msg: \"invalid otp\" })");
  // Here ff comes with no error status, so the body is decoded and fails by itself; in the test
  // above the same byte with status 7 gave a response error.
  auto sub = runner.run(ws_request_sub_unsub(link->client, 6, std::nullopt, quote_proto::SubscribeRequest{{"A.US"}, {}, true}, log));
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error().text(), "decode message error");
}

TEST_F(QuoteWsFake, PushesAreForwardedInflatedAndDroppedWithoutOwner) {
  FakeQuoteServer fake(profile_script());
  auto link = runner.run(open_link(fake.url()));
  ASSERT_TRUE(link.has_value()) << link.error().text();
  ASSERT_EQ(fake.control({{"action", "push"}, {"command", 101}, {"message", {{"symbol", "A.US"}, {"sequence", 3}}}}), "ok");
  // The body is compressed on the wire and arrives in the event inflated, so the decoder below
  // reads it without knowing about gzip.
  ASSERT_EQ(fake.control({{"action", "push"}, {"command", 104}, {"gzip", true}, {"message", {{"symbol", "B.US"}}}}), "ok");
  auto first = runner.run(next_event(link->events));
  ASSERT_TRUE(first && std::holds_alternative<ws_event::Push>(*first));
  EXPECT_EQ(std::get<ws_event::Push>(*first).command, 101);
  auto decoded = quote_proto::decode_push_quote(std::get<ws_event::Push>(*first).body);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->symbol, "A.US");
  EXPECT_EQ(decoded->sequence, 3);
  auto second = runner.run(next_event(link->events));
  ASSERT_TRUE(second && std::holds_alternative<ws_event::Push>(*second));
  EXPECT_EQ(quote_proto::decode_push_trade(std::get<ws_event::Push>(*second).body)->symbol, "B.US");

  // The owner closes its side: pushes are dropped, requests still work.
  { auto gone = std::move(link->events); }
  ASSERT_EQ(fake.control({{"action", "push"}, {"command", 101}, {"message", {{"symbol", "A.US"}}}}), "ok");
  // A reply after the unwanted push shows that the closed channel did not end the connection.
  EXPECT_TRUE(runner.run(ws_request_raw(link->client, 6, std::nullopt, {})).has_value());
}

TEST_F(QuoteWsFake, PingIsAnsweredWithTheSamePayload) {
  FakeQuoteServer fake(profile_script());
  auto link = runner.run(open_link(fake.url()));
  ASSERT_TRUE(link.has_value()) << link.error().text();
  ASSERT_EQ(fake.control({{"action", "ping"}, {"payload", "abc"}}), "ok");
  ASSERT_TRUE(fake.wait_for_event("pong"));
  EXPECT_EQ(fake.events_of("pong")[0]["payload"], "616263");
  EXPECT_TRUE(runner.run(ws_request_raw(link->client, 6, std::nullopt, {})).has_value());
}

// How a connection ends: the owner's event, a waiting requester's answer, and later requests.
TEST_F(QuoteWsFake, EndsOfAConnection) {
  struct Case {
    json action;
    std::string event;
  };
  // A close frame with code 1000 and a dropped socket both count as a plain close. A close frame
  // with no code, a text frame and an unasked pong are reported as unexpected, and end the
  // connection just the same.
  std::vector<Case> cases = {
      {{{"action", "text"}}, "unexpected response"},
      {{{"action", "pong"}}, "unexpected response"},
      {{{"action", "close"}, {"code", 1000}, {"reason", "bye"}}, "connection closed"},
      {{{"action", "close"}, {"code", nullptr}}, "unexpected response"},
      {{{"action", "raw"}, {"hex", "07"}}, "unexpected response"},
      {{{"action", "raw"}, {"hex", "0106000000010000000000"}}, "unexpected response"},  // a request packet
      {{{"action", "raw"}, {"hex", "230600000a0102030405060708090a"}}, "unexpected response"},  // bad gzip push
      {{{"action", "drop"}}, "connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action.dump());
    // Command 11 is left unanswered so that a requester is still waiting when the action comes.
    // Each case has its own fake and link, as the action ends the connection.
    FakeQuoteServer fake(json{{"replies", {{"11", json::array({json{{"silent", true}}})}}}});
    auto link = runner.run(open_link(fake.url()));
    ASSERT_TRUE(link.has_value()) << link.error().text();
    auto waiting = runner.start(ws_request_raw(link->client, 11, std::nullopt, {}));
    // The action has to come after the request has reached the fake; otherwise the requester could
    // find the client closed already and get that answer instead of "cancelled".
    ASSERT_TRUE(fake.wait_for([](const auto& ev) {
      for (const auto& e : ev) {
        if (e.value("event", "") == "request") return true;
      }
      return false;
    }));
    ASSERT_EQ(fake.control(c.action), "ok");
    EXPECT_EQ(event_error_text(runner.run(next_event(link->events))), c.event);
    EXPECT_EQ(error_text(AsyncRunner::wait(std::move(waiting))), "cancelled");
    EXPECT_EQ(error_text(runner.run(ws_request_raw(link->client, 6, std::nullopt, {}))), "Client is closed");
  }
}

TEST_F(QuoteWsFake, DroppingTheHandleEndsQuietlyAndPendingRequestersSeeClientClosed) {
  FakeQuoteServer fake(json{{"replies", {{"11", json::array({json{{"silent", true}}})}}}});
  auto link = runner.run(open_link(fake.url()));
  ASSERT_TRUE(link.has_value()) << link.error().text();
  auto waiting = runner.start(ws_request_raw(link->client, 11, std::nullopt, {}));
  ASSERT_TRUE(fake.wait_for_event("request"));
  // Dropped on the runner, whose threads read the handle while sending: the fake's log alone is no
  // ordering the thread sanitizer can see.
  runner.run([](OpenApiWsClient& client) -> asio::awaitable<void> {
    // Assigning an empty client drops the handle while a request is pending. This requester sees
    // "Client is closed", whereas one whose connection is ended by the server sees "cancelled".
    client = OpenApiWsClient();
    co_return;
  }(link->client));
  EXPECT_EQ(error_text(AsyncRunner::wait(std::move(waiting))), "Client is closed");
  ASSERT_TRUE(fake.wait_for_event("closed"));
  auto e = runner.run(next_event(link->events));
  EXPECT_EQ(event_error_text(e), "no event");
}

TEST_F(QuoteWsFake, HeartbeatAndReplyTimeOutsOnAManualClock) {
  // The fake delays its reply by 3 s of real time, while the client's waits run on the manual
  // clock, so the wait can expire before the reply is sent.
  FakeQuoteServer fake(json{{"replies", {{"11", json::array({json{{"delay_ms", 3000}}})}}}});
  WsConnectOptions options;
  options.clock = &clock;
  auto link = runner.run(open_link(fake.url(), options));
  ASSERT_TRUE(link.has_value()) << link.error().text();
  // A reply that comes after the 30 s wait is dropped; the connection stays up.
  auto late = runner.start(ws_request_raw(link->client, 11, 60s, {}));
  ASSERT_TRUE(fake.wait_for_event("request"));
  // The reply wait sleeps beside the heartbeat tick; on a slow machine it may start after the fake
  // has logged the request.
  for (int k = 0; k < 2000 && clock.sleepers() < 2; ++k) std::this_thread::sleep_for(10ms);
  // The caller asked for 60 s and the packet says 60000, yet 31 s are enough: the asked time is
  // what the server is told, and the client's own wait stays shorter.
  clock.advance(31s);
  EXPECT_EQ(error_text(AsyncRunner::wait(std::move(late))), "request timeout");
  EXPECT_EQ(fake.requests()[0]["timeout"], 60000);
  // Outlasts the fake's delay in real time, so the late reply is on its way before the next
  // request tests the connection.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(runner.run(ws_request_raw(link->client, 6, std::nullopt, {})).has_value());
  // A ping moves the deadline; then silence for more than 120 s ends the connection.
  ASSERT_EQ(fake.control({{"action", "ping"}, {"payload", "x"}}), "ok");
  // The pong proves that the client has read the ping while the clock stood at 31 s, so the
  // deadline counts from there.
  ASSERT_TRUE(fake.wait_for_event("pong"));
  // 131 s have now passed since the start but 100 s since the ping, so the connection holds; 21 s
  // more make 121 and end it.
  clock.advance(100s);
  std::this_thread::sleep_for(200ms);
  clock.advance(21s);
  EXPECT_EQ(event_error_text(runner.run(next_event(link->events))), "connection closed");
}

TEST_F(QuoteWsFake, ForeignCertificateAndSilentUpgradeFailTheOpen) {
  {
    FakeQuoteServer fake(profile_script(), {.tls = true, .foreign_certificate = true});
    auto link = runner.run(open_link(fake.url()));
    ASSERT_FALSE(link.has_value());
    EXPECT_TRUE(std::holds_alternative<ws_error::WebSocket>(link.error().kind)) << link.error().text();
  }
  {
    FakeQuoteServer fake(json{{"hang_upgrade", true}});
    WsConnectOptions options;
    // No manual clock is set, so this second is real time; the fake takes the connection but
    // leaves the upgrade unanswered.
    options.connect_timeout = 1s;
    auto link = runner.run(open_link(fake.url(), options));
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error().text(), "connect timeout");
  }
  {
    // Nothing listens any more: refused.
    std::string url;
    {
      FakeQuoteServer fake(profile_script());
      url = fake.url();
    }
    auto link = runner.run(open_link(url));
    ASSERT_FALSE(link.has_value());
    EXPECT_TRUE(std::holds_alternative<ws_error::WebSocket>(link.error().kind));
  }
}

TEST_F(QuoteWsFake, RateLimitedCommandWaitsOthersDoNot) {
  FakeQuoteServer fake(profile_script());
  WsConnectOptions options;
  options.clock = &clock;
  // Two tokens, and one more for each second of the manual clock: two requests pass and the third
  // waits until the clock is moved.
  auto link = runner.run(open_link(fake.url(), options, {{11, 2, 2, 1, 1s}}));
  ASSERT_TRUE(link.has_value()) << link.error().text();
  EXPECT_TRUE(runner.run(ws_request_raw(link->client, 11, std::nullopt, {})).has_value());
  EXPECT_TRUE(runner.run(ws_request_raw(link->client, 11, std::nullopt, {})).has_value());
  auto third = runner.start(ws_request_raw(link->client, 11, std::nullopt, {}));
  EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout);
  // Command 10 has no bucket and goes through while 11 is queued, so a waiting request does not
  // hold up the connection.
  EXPECT_TRUE(runner.run(ws_request_raw(link->client, 10, std::nullopt, {})).has_value());
  clock.advance(1s);
  EXPECT_TRUE(AsyncRunner::wait(std::move(third)).has_value());
  // Without settings nothing is limited any more.
  ws_set_rate_limit(link->client, {});
  // Five in a row are more than the old bucket of two, and the clock stands still, so they could
  // not pass under the old limit.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(runner.run(ws_request_raw(link->client, 11, std::nullopt, {})).has_value());
}

}  // namespace
}  // namespace kestrova::openapi
