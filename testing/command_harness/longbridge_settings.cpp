/*
 * Turns one JSON settings object into process-wide test state: build settings, sign-in overrides,
 * a token clock, and optionally a stored session, a wall time and a quote connector. The entry
 * point parses the file, then applies the settings in a fixed order and converts JSON type errors
 * into false. The quote connector fetches scripted answers over HTTP and shares an atomic offset
 * with the token clock, so an answer can make tokens age during a run.
 */
#include "longbridge_settings.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "ibkr/rfc3339.h"
#include "longbridge/http.h"
#include "longbridge/quotes.h"
#include "longbridge/services.h"
#include "longbridge/session.h"
#include "longbridge/test_hooks.h"
#include "longbridge/times.h"

namespace kestrova::testing {
namespace {

// Declared early because the public function calls it ahead of its definition in the reopened
// unnamed namespace.
bool apply(const nlohmann::json& settings);

using Json = nlohmann::json;
using longbridge::QuoteFailure;
using longbridge::QuoteRecord;
using longbridge::SessionPrice;

QuoteFailure failure(const std::string& text) { return QuoteFailure{text, "other error: " + text}; }

// The clock of token expiry: the system's, moved on by the fake broker's quote answers.
std::atomic<std::int64_t> token_clock_offset{0};

// The hook loads the offset on each call, so later advances count: an offset of 3600 puts token
// time one hour ahead of the system clock.
void use_token_clock() {
  longbridge::test_hooks::set_wall_clock([] {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + token_clock_offset.load();
  });
}

// A missing key or a non-object, null included, means no price for that session. An object without
// its fields still yields a price, with empty text and timestamp 0 rather than the current time.
std::optional<SessionPrice> session_price(const Json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end() || !found->is_object()) return std::nullopt;
  return SessionPrice{found->value("last_done", std::string()), found->value("timestamp", std::int64_t{0})};
}

// The quote connection of the tests: each request asks the fake broker for its next answer, which is
// records, a failure, or a stall that this connection waits out on the steady clock (so that a caller
// giving up on it cancels the wait).
class FakeBrokerQuotes final : public longbridge::QuoteConnector {
 public:
  explicit FakeBrokerQuotes(std::string origin) : origin_(std::move(origin)) {}

  boost::asio::awaitable<std::expected<std::vector<QuoteRecord>, QuoteFailure>> quote_once(
      openapi::OAuthHandle, std::vector<std::string> symbols) override {
    async::Clock& clock = async::steady_clock();
    auto client = longbridge::verified_https_clients(clock)();
    if (!client) co_return std::unexpected(failure("no HTTPS client"));
    longbridge::HttpRequest request{"POST", origin_ + "/_quotes", {{"content-type", "application/json"}},
                                    Json{{"symbols", symbols}}.dump()};
    // This limit is passed to the HTTP exchange only; the scripted waits below start after the
    // reply and are not measured against it.
    const auto deadline = clock.now() + std::chrono::seconds(30);
    auto reply = co_await client->send(std::move(request), deadline);
    if (!reply.status || !reply.body) co_return std::unexpected(failure("the fake broker did not answer"));
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // takes the same failure path as an array.
    const Json answer = Json::parse(*reply.body, nullptr, false);
    if (!answer.is_object()) co_return std::unexpected(failure("the fake broker's answer is no object"));
    // Time passing for the tokens (and only for them) while the run goes on.
    if (answer.contains("advanceClockSeconds")) token_clock_offset += answer["advanceClockSeconds"].get<std::int64_t>();
    // A delay goes on to the error or the records, while a stall always ends in failure. With
    // both, the waits add up: 0.5 and 2 sleep 500 ms, then 2000 ms, then report the timeout.
    if (answer.contains("delaySeconds"))
      co_await clock.sleep_for(std::chrono::milliseconds(
          static_cast<std::int64_t>(answer["delaySeconds"].get<double>() * 1000)));
    if (answer.contains("stallSeconds")) {
      co_await clock.sleep_for(std::chrono::milliseconds(
          static_cast<std::int64_t>(answer["stallSeconds"].get<double>() * 1000)));
      co_return std::unexpected(failure("request timeout"));
    }
    if (answer.contains("error")) {
      const std::string text = answer["error"].get<std::string>();
      // The answer can set the second text itself through "simple"; otherwise it gets the same
      // prefixed form that failure() builds.
      co_return std::unexpected(QuoteFailure{text, answer.value("simple", "other error: " + text)});
    }
    // Read after any delay, so a record without its own timestamp carries the time of delivery,
    // cut to whole seconds.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         longbridge::longbridge_wall_time().time_since_epoch())
                         .count();
    std::vector<QuoteRecord> records;
    for (const auto& record : answer.value("records", Json::array())) {
      QuoteRecord out;
      out.symbol = record.value("symbol", std::string());
      out.regular = SessionPrice{record.value("last_done", std::string()), record.value("timestamp", now)};
      out.pre_market = session_price(record, "pre_market");
      out.post_market = session_price(record, "post_market");
      out.overnight = session_price(record, "overnight");
      records.push_back(std::move(out));
    }
    co_return records;
  }

 private:
  std::string origin_;
};

}  // namespace

bool configure_longbridge_for_tests(const std::string& file) {
  std::ifstream in(file);
  // A file that cannot be opened reads as empty input, which does not parse, so it also returns
  // false.
  const Json settings = Json::parse(in, nullptr, false);
  if (settings.is_discarded() || !settings.is_object()) return false;
  // Nothing is rolled back: hooks set before the bad value stay installed, so after false the
  // process may be partly configured.
  try {
    return apply(settings);
  } catch (const Json::exception&) {
    return false;  // a value of the wrong type
  }
}

namespace {

bool apply(const Json& settings) {
  // The fallback covers an absent key only; a key holding null or a number throws and ends in the
  // caller's catch.
  auto text = [&](const char* key, const char* fallback) { return settings.value(key, std::string(fallback)); };
  longbridge::test_hooks::set_build_settings(longbridge::LongbridgeBuildSettings{
      .client_id = text("clientId", ""),
      .scopes = text("scopes", "6 10 11"),
      .region = text("region", "cn"),
      .china_origin = text("chinaOrigin", ""),
      .global_origin = text("globalOrigin", ""),
      .oauth_origin = text("oauthOrigin", ""),
  });
  longbridge::test_hooks::SignInOverrides sign_in;
  sign_in.opener_program = text("opener", "");
  sign_in.callback_port = settings.value("callbackPort", std::uint16_t{0});
  sign_in.wait = std::chrono::seconds(settings.value("signInWaitSeconds", 300));
  longbridge::test_hooks::set_sign_in_overrides(sign_in);
  if (settings.value("poisonSessionSlot", false)) longbridge::test_hooks::poison_session_slot();
  use_token_clock();
  if (const auto session = settings.find("session"); session != settings.end() && session->is_object()) {
    // expiresIn is relative to now: the default leaves one hour, and a negative value stores a
    // session that has already expired.
    const auto stored = longbridge::store_longbridge_session(app::LongbridgeSession{
        session->value("accessToken", std::string()), session->value("refreshToken", std::string()), "Bearer",
        session->value("scope", std::string("6 10 11")), session->value("accountId", std::string()),
        longbridge::unix_now_seconds() + session->value("expiresIn", std::int64_t{3600})});
    if (!stored) return false;
  }
  if (settings.contains("wallTime")) {
    const auto at = ibkr::parse_rfc3339(settings["wallTime"].get<std::string>());
    if (!at) return false;
    if (settings.value("wallTimeRuns", false)) {
      const auto start = std::chrono::steady_clock::now();
      // Elapsed steady time is added to the parsed start, so 10:00:00 reads 10:00:05 five seconds
      // later, even if the system clock is changed meanwhile.
      longbridge::test_hooks::set_wall_time([at = *at, start] {
        return at + std::chrono::duration_cast<records::Instant::duration>(std::chrono::steady_clock::now() - start);
      });
    } else {
      longbridge::test_hooks::set_wall_time([at = *at] { return at; });
    }
  }
  if (settings.contains("waitDivisor"))
    longbridge::test_hooks::set_rebalance_wait_divisor(settings["waitDivisor"].get<int>());
  if (settings.contains("quoteOrigin"))
    longbridge::install_longbridge_quote_connector(
        std::make_shared<FakeBrokerQuotes>(settings["quoteOrigin"].get<std::string>()));
  return true;
}

}  // namespace
}  // namespace kestrova::testing
