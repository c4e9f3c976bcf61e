// The quote rules of the snapshots: which record gives a usable quote in which trading session, the
// issues of the symbols left without one, the text of a failed request, the one retry on a closed
// client after its pause and the deadline over the whole fetch (on a hand-moved clock).
#include "longbridge/quotes.h"

#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "longbridge/quote_token.h"
#include "longbridge/session.h"
#include "longbridge/tests/fake_http.h"

namespace kestrova::longbridge {
namespace {

using namespace std::chrono_literals;
using records::TradingSession;
using testing::FakeHttp;
using testing::run;

// The four times differ, and the overnight one falls on the next UTC day, so the asOf of an
// expected quote shows which session's entry of a record was taken, not only which price.
constexpr std::int64_t kRegularAt = 1741098600;    // 2025-03-04T14:30:00Z
constexpr std::int64_t kPreAt = 1741078800;        // 2025-03-04T09:00:00Z
constexpr std::int64_t kPostAt = 1741123800;       // 2025-03-04T21:30:00Z
constexpr std::int64_t kOvernightAt = 1741143600;  // 2025-03-05T03:00:00Z

// The client id is the one test_handle gives its handle, and the second string also stands in the
// held session, so the tests work with one consistent login.
app::LongbridgeOAuthConfig config() {
  return app::LongbridgeOAuthConfig{"client-1", "6 10 11", "https://oauth.test/oauth2/authorize",
                               "https://oauth.test/oauth2/token", "https://api.test"};
}

// The default expiry lies in the year 2096, so a session made without an argument needs no
// renewal. The renewal tests pass a time a few seconds from the real clock instead, such as
// unix_now_seconds() + 20.
LongbridgeSession session(std::int64_t expires_at = 4'000'000'000) {
  return LongbridgeSession{"tok-A", "ref-A", "Bearer", "6 10 11", "acct", expires_at};
}

// A record with a price in every session.
QuoteRecord full_record(std::string symbol) {
  // No two entries share a price or a time, so taking the wrong one can't pass unnoticed. "502"
  // has no decimals on purpose: the expected JSON shows it as 502.0.
  return QuoteRecord{std::move(symbol), {"500.25", kRegularAt}, SessionPrice{"499.5", kPreAt},
                     SessionPrice{"501.75", kPostAt}, SessionPrice{"502", kOvernightAt}};
}

// The three other sessions stay empty, which is enough for the Regular cases and keeps the price
// text the one thing that varies.
QuoteRecord regular_record(std::string symbol, std::string price) {
  return QuoteRecord{std::move(symbol), {std::move(price), kRegularAt}, std::nullopt, std::nullopt, std::nullopt};
}

// Quotes are compared as their serialized text, so one comparison covers the field names, their
// order and how numbers and times are written.
std::string quote_json(const records::LongbridgeQuote& quote) {
  records::JsonWriter out;
  records::serialize_longbridge_quote(out, quote);
  return out.take();
}

// Each row pairs a record with a session. A row without JSON expects no quote at all, even where
// another entry of the same record holds a good price: there is no falling back between sessions.
TEST(LongbridgeQuoteRules, TheTradingSessionChoosesThePriceWithoutFallingBack) {
  struct Case {
    const char* name;
    QuoteRecord record;
    TradingSession session;
    std::optional<std::string> json;  // none: no quote
  };
  // These copies each spoil one entry of a good record, so a row that yields no quote can be put
  // down to that entry alone.
  QuoteRecord no_overnight = full_record("SPY.US");
  no_overnight.overnight.reset();
  // The regular price counts in the pre-market too: with "0" here the record gives no pre-market
  // quote, although its pre-market price of 499.5 is good. The reverse does not hold, since a bad
  // pre-market price leaves the regular quote intact.
  QuoteRecord bad_regular = full_record("SPY.US");
  bad_regular.regular.last_done = "0";
  QuoteRecord bad_pre = full_record("SPY.US");
  bad_pre.pre_market->last_done = "-1";
  QuoteRecord before_year_zero = full_record("SPY.US");
  // The year 0000 starts at -62167219200, so this is the last second before it, a time that a
  // four-digit year can't express. The record is then dropped whole, not quoted without a time.
  before_year_zero.regular.timestamp = -62167219201;
  QuoteRecord overnight_before_year_zero = full_record("SPY.US");
  overnight_before_year_zero.overnight->timestamp = -62167219201;
  // In the price rows, "1e999" is well-formed but larger than a double can hold (about 1.8e308).
  // In the symbol rows only a final ".US" in capitals counts and only that is cut off, so
  // "BRK.B.US" keeps its inner dot and becomes "BRK.B".
  const std::vector<Case> cases = {
      {"regular", full_record("SPY.US"), TradingSession::Regular,
       R"({"symbol":"SPY","price":500.25,"last":500.25,"marketDataType":"realtime","asOf":"2025-03-04T14:30:00Z"})"},
      {"closed takes the regular price", full_record("SPY.US"), TradingSession::Closed,
       R"({"symbol":"SPY","price":500.25,"last":500.25,"marketDataType":"realtime","asOf":"2025-03-04T14:30:00Z"})"},
      {"pre-market", full_record("SPY.US"), TradingSession::PreMarket,
       R"({"symbol":"SPY","price":499.5,"last":499.5,"marketDataType":"realtime","asOf":"2025-03-04T09:00:00Z"})"},
      {"after hours", full_record("SPY.US"), TradingSession::AfterHours,
       R"({"symbol":"SPY","price":501.75,"last":501.75,"marketDataType":"realtime","asOf":"2025-03-04T21:30:00Z"})"},
      {"overnight", full_record("SPY.US"), TradingSession::Overnight,
       R"({"symbol":"SPY","price":502.0,"last":502.0,"marketDataType":"realtime","asOf":"2025-03-05T03:00:00Z"})"},
      {"overnight without its quote", no_overnight, TradingSession::Overnight, std::nullopt},
      {"overnight without its quote, regular session", no_overnight, TradingSession::Regular,
       R"({"symbol":"SPY","price":500.25,"last":500.25,"marketDataType":"realtime","asOf":"2025-03-04T14:30:00Z"})"},
      {"unusable regular price in the pre-market", bad_regular, TradingSession::PreMarket, std::nullopt},
      {"unusable pre-market price", bad_pre, TradingSession::PreMarket, std::nullopt},
      {"unusable pre-market price, regular session", bad_pre, TradingSession::Regular,
       R"({"symbol":"SPY","price":500.25,"last":500.25,"marketDataType":"realtime","asOf":"2025-03-04T14:30:00Z"})"},
      {"zero", regular_record("SPY.US", "0"), TradingSession::Regular, std::nullopt},
      {"empty", regular_record("SPY.US", ""), TradingSession::Regular, std::nullopt},
      {"negative", regular_record("SPY.US", "-12.5"), TradingSession::Regular, std::nullopt},
      {"not a number", regular_record("SPY.US", "abc"), TradingSession::Regular, std::nullopt},
      {"beyond a double", regular_record("SPY.US", "1e999"), TradingSession::Regular, std::nullopt},
      {"another market", regular_record("700.HK", "350"), TradingSession::Regular, std::nullopt},
      {"no suffix", regular_record("SPY", "350"), TradingSession::Regular, std::nullopt},
      {"suffix in lower case", regular_record("SPY.us", "350"), TradingSession::Regular, std::nullopt},
      {"dotted ticker", regular_record("BRK.B.US", "410.5"), TradingSession::Regular,
       R"({"symbol":"BRK.B","price":410.5,"last":410.5,"marketDataType":"realtime","asOf":"2025-03-04T14:30:00Z"})"},
      {"time before the year 0000", before_year_zero, TradingSession::Regular, std::nullopt},
      {"session time before the year 0000", overnight_before_year_zero, TradingSession::Overnight, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto quote = convert_longbridge_quote(c.record, c.session);
    // This has to come before the texts are compared: once both sides are known to agree, a
    // present quote means that c.json can be dereferenced.
    ASSERT_EQ(quote.has_value(), c.json.has_value());
    if (quote) {
      EXPECT_EQ(quote_json(*quote), *c.json);
    }
  }
}

// The first list is what was asked for, the second the tickers that have a quote. Issues follow
// the request's order, one for each occurrence, so QQQ appears twice. Matching respects case, so
// "spy" is not served by "SPY", and AAPL, which nobody asked for, causes nothing.
TEST(LongbridgeQuoteRules, EverySymbolWithoutAQuoteOfExactlyItsTickerGetsAnIssue) {
  const auto issues =
      select_usable_us_quotes({"SPY", "spy", "QQQ", "TLT", "QQQ", "MSFT"}, {"SPY", "MSFT", "AAPL"});
  std::vector<std::string> texts;
  for (const auto& issue : issues) texts.push_back(issue.symbol + ": " + issue.message);
  EXPECT_EQ(texts, (std::vector<std::string>{"spy: Longbridge returned no usable U.S. quote",
                                             "QQQ: Longbridge returned no usable U.S. quote",
                                             "TLT: Longbridge returned no usable U.S. quote",
                                             "QQQ: Longbridge returned no usable U.S. quote"}));
  // Without requested symbols there is nothing to report, whatever quotes came back.
  EXPECT_TRUE(select_usable_us_quotes({}, {"SPY"}).empty());
}

// The limit applies to the text after the fixed prefix. "other error: " takes 13 of the 240
// characters, which leaves 227 for the rest; that is where the 227 in the expected texts comes
// from.
TEST(LongbridgeQuoteRules, AFailedRequestIsOneLineWithoutTheTokenAndAtMost240Characters) {
  const std::string prefix = "Longbridge real-time quote request failed: ";
  const std::string token = "tok-" + std::string(40, 'S');
  // One character in two UTF-8 bytes. The expected cut keeps 227 of them, 454 bytes, so a limit
  // counted in bytes would give a shorter text and might split a character.
  const std::string e_acute = "\xC3\xA9";
  std::string many_e;
  for (int i = 0; i < 300; ++i) many_e += e_acute;
  std::string first_227_e;
  for (int i = 0; i < 227; ++i) first_227_e += e_acute;
  struct Case {
    const char* name;
    std::string simple_text;
    std::string token;
    std::string expected;  // after the fixed words
  };
  // The last row fixes the order of the steps: 13 + 220 + 1 characters come before the token, so 6
  // of the 240 remain and show "[redac". Cutting first would leave the token's first 6 characters,
  // which no longer match the whole token and would stay readable.
  const std::vector<Case> cases = {
      {"plain", "other error: Connection refused", token, "other error: Connection refused"},
      {"every occurrence of the token", "oauth error: bad " + token + " (was " + token + ")", token,
       "oauth error: bad [redacted] (was [redacted])"},
      {"an empty token replaces nothing", "openapi error: code=401 message=token expired", "",
       "openapi error: code=401 message=token expired"},
      {"white space collapsed", "  other error:\n  line one\t\t line two \r\n", token,
       "other error: line one line two"},
      {"cut to 240 characters", "other error: " + std::string(300, 'x'), token,
       "other error: " + std::string(227, 'x')},
      {"characters, not bytes", "other error: " + many_e, token, "other error: " + first_227_e},
      // Redacted before the cut: no part of a token that reaches past the limit is shown.
      {"a token across the limit", "other error: " + std::string(220, 'x') + " " + token + " tail", token,
       "other error: " + std::string(220, 'x') + " [redac"},
  };
  // The failure's first text appears in no expected message: the message is built from the second
  // one, the simple text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message =
        longbridge_quote_error_messages(QuoteFailure{"the client's own text", c.simple_text}, c.token);
    EXPECT_EQ(message, prefix + c.expected);
  }
}

// A quote connection that answers from a script: each answer after a delay on the test's clock, or
// never (until the caller abandons it).
struct Answer {
  // Delay and stall have defaults, so an Answer made from a reply alone is given at once.
  std::expected<std::vector<QuoteRecord>, QuoteFailure> reply;
  async::Clock::duration delay{0};
  bool stall = false;
};

Answer records_answer(std::vector<QuoteRecord> records) { return Answer{std::move(records)}; }
// The text goes unchanged into the failure's first field, which the fetch tests compare, and with
// "other error: " before it into the second, from which the issue messages are made.
Answer failure_answer(std::string text, async::Clock::duration delay = {}) {
  return Answer{std::unexpected(QuoteFailure{text, "other error: " + text}), delay};
}

// The fetch may run on a thread of its own while the test looks at the calls, so the script and
// the call list are touched only under the mutex.
class ScriptedQuotes final : public QuoteConnector {
 public:
  explicit ScriptedQuotes(async::Clock& clock, std::vector<Answer> script)
      : clock_(clock), script_(script.begin(), script.end()) {}

  struct Call {
    openapi::OAuthHandle handle;
    std::vector<std::string> symbols;
    async::Clock::time_point at;
  };
  // Returns a copy made under the lock, so the test can go through it while a fetch is still
  // adding calls.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  boost::asio::awaitable<std::expected<std::vector<QuoteRecord>, QuoteFailure>> quote_once(
      openapi::OAuthHandle handle, std::vector<std::string> symbols) override {
    // A call beyond the end of the script fails with this text instead of waiting. It is not the
    // closed-client text, so it sets off no retry and shows up in the result.
    Answer answer{std::unexpected(QuoteFailure{"unscripted", "other error: unscripted"})};
    {
      // The lock ends with this block, before the first co_await. Held across a sleep, it would
      // block calls() in the test thread, the very thread that has to move the clock on.
      std::lock_guard lock(mutex_);
      // The call is recorded before any delay, so a request that never answers still counts, and
      // its time is when it was made, not when it was answered.
      calls_.push_back({handle, symbols, clock_.now()});
      if (!script_.empty()) {
        answer = std::move(script_.front());
        script_.pop_front();
      }
    }
    // The tests move their clocks by ten seconds at most, so this hour does not run out: the sleep
    // ends by being abandoned. Until then it counts as one sleeper, which the deadline test relies
    // on.
    if (answer.stall) co_await clock_.sleep_for(std::chrono::hours(1));
    // An answer without delay must not sleep at all. Tests that run the fetch on their own thread
    // have nobody left to move the clock, and a sleeper would hold them forever.
    if (answer.delay > async::Clock::duration::zero()) co_await clock_.sleep_for(answer.delay);
    co_return answer.reply;
  }

 private:
  async::Clock& clock_;
  std::mutex mutex_;
  std::deque<Answer> script_;
  std::vector<Call> calls_;
};

// Polls (generously bounded) until `clock` has `count` sleepers.
::testing::AssertionResult sleepers_reach(const async::ManualClock& clock, std::size_t count) {
  // The limit is measured in real time because the hand-moved clock stands still while the test
  // waits for the other thread.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  // A test must see the other thread asleep before it moves the clock; time added earlier would
  // not count towards a sleep that starts afterwards. The count must match exactly, so an extra
  // sleeper fails the wait as well.
  while (clock.sleepers() != count) {
    if (std::chrono::steady_clock::now() > give_up)
      return ::testing::AssertionFailure() << clock.sleepers() << " sleepers, expected " << count;
    std::this_thread::sleep_for(2ms);
  }
  return ::testing::AssertionSuccess();
}

// Each call builds a new handle with its own token storage. The retry test therefore keeps one
// handle and compares both attempts with it.
openapi::OAuthHandle test_handle() {
  return openapi::OAuthHandle("client-1", 60355,
                              std::make_shared<InMemoryTokenStorage>(quote_token_of(config(), session())));
}

using Fetched = std::expected<std::vector<QuoteRecord>, QuoteFailure>;

TEST(LongbridgeQuoteFetch, OnlyAClosedClientIsAskedAgainAndOnlyOnce) {
  struct Case {
    const char* first_text;
    bool retried;
  };
  // White space around the text is ignored, but the rest must match in full and in case: a final
  // dot, a small "c" or a further word makes it an ordinary failure, which is returned after one
  // call.
  const std::vector<Case> cases = {
      {"Client is closed", true},          {"  Client is closed\n", true},  {"Client is closed\r\n", true},
      {"client is closed", false},         {"Client is closed.", false},    {"request timeout", false},
      {"Client is closed again", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_text);
    async::ManualClock clock;
    // The good second answer is in the script for every row, so a retry that should not happen
    // would turn the failure into a success and be noticed.
    auto quotes = std::make_shared<ScriptedQuotes>(
        clock, std::vector<Answer>{failure_answer(c.first_text), records_answer({regular_record("SPY.US", "10")})});
    const QuoteAccess access{quotes, &clock};
    const openapi::OAuthHandle handle = test_handle();
    std::optional<Fetched> fetched;
    // From here to the join the checks are EXPECT, not ASSERT: leaving the test early would
    // destroy a thread that is still joinable, which terminates the whole process.
    std::thread runner([&] { fetched = run(fetch_longbridge_quotes(access, handle, {"SPY.US", "SPY.US"})); });
    if (c.retried) {
      // The pause is 2.5 s on the clock: not a moment less.
      EXPECT_TRUE(sleepers_reach(clock, 1));
      // One millisecond short of the pause: the sleeper must still be there and no second call
      // made. The next advance completes the 2500 ms.
      clock.advance(2499ms);
      EXPECT_EQ(clock.sleepers(), 1u);
      EXPECT_EQ(quotes->calls().size(), 1u);
      clock.advance(1ms);
    }
    // The result is a plain variable written by the other thread, so it is read only after the
    // join.
    runner.join();
    const auto calls = quotes->calls();
    ASSERT_EQ(calls.size(), c.retried ? 2u : 1u);
    ASSERT_TRUE(fetched);
    if (c.retried) {
      ASSERT_TRUE(*fetched);
      ASSERT_EQ((*fetched)->size(), 1u);
      // The clock moves only when the test advances it, so the difference can be compared exactly,
      // without tolerance.
      EXPECT_EQ(calls[1].at - calls[0].at, 2500ms);
      EXPECT_TRUE(calls[1].handle == handle);
      // The retry repeats the request as it was, with the same handle and with the doubled symbol
      // still doubled.
      EXPECT_EQ(calls[1].symbols, (std::vector<std::string>{"SPY.US", "SPY.US"}));
    } else {
      ASSERT_FALSE(*fetched);
      EXPECT_EQ((*fetched).error().text, c.first_text);
    }
    EXPECT_TRUE(calls[0].handle == handle);
    EXPECT_EQ(calls[0].symbols, (std::vector<std::string>{"SPY.US", "SPY.US"}));
  }
}

// The third scripted answer would succeed, so an attempt too many would show in both the call
// count and the result.
TEST(LongbridgeQuoteFetch, ASecondClosedClientIsTheAnswerWithoutAThirdAttempt) {
  async::ManualClock clock;
  auto quotes = std::make_shared<ScriptedQuotes>(
      clock, std::vector<Answer>{failure_answer("Client is closed"), failure_answer(" Client is closed "),
                                 records_answer({regular_record("SPY.US", "10")})});
  const QuoteAccess access{quotes, &clock};
  std::optional<Fetched> fetched;
  std::thread runner([&] { fetched = run(fetch_longbridge_quotes(access, test_handle(), {"SPY.US"})); });
  EXPECT_TRUE(sleepers_reach(clock, 1));
  clock.advance(2500ms);
  runner.join();
  EXPECT_EQ(quotes->calls().size(), 2u);
  EXPECT_EQ(clock.sleepers(), 0u);
  ASSERT_TRUE(fetched && !*fetched);
  // The caller gets the second failure, not the first, with the spaces around its text untouched:
  // trimming serves only the comparison.
  EXPECT_EQ((*fetched).error().text, " Client is closed ");
}

// read_longbridge_quotes on the hand-moved clock, with a held session whose token needs no refresh.
class LongbridgeQuoteRead : public ::testing::Test {
 protected:
  // The reading runs on the test's own thread, so the scripts used with it must answer without
  // needing the clock to move. The deadline test, which needs that, starts its own thread instead.
  QuoteReading read(std::shared_ptr<QuoteConnector> connector, std::vector<std::string> symbols,
                    TradingSession trading_session = TradingSession::Regular,
                    LongbridgeSession held = session()) {
    return run(read_longbridge_quotes(http.access(), QuoteAccess{std::move(connector), &clock}, std::move(symbols),
                                      config(), std::move(held), trading_session));
  }
  static std::vector<std::string> issue_texts(const QuoteReading& reading) {
    std::vector<std::string> out;
    for (const auto& issue : reading.issues) out.push_back(issue.symbol + ": " + issue.message);
    return out;
  }
  static std::vector<std::string> quote_texts(const QuoteReading& reading) {
    std::vector<std::string> out;
    for (const auto& quote : reading.quotes) out.push_back(quote_json(quote));
    return out;
  }

  FakeHttp http;
  async::ManualClock clock;
};

// Both SPY records are kept and stay in the order received, 500 before 501, so sorting by ticker
// must be stable. AAPL is quoted although nobody asked for it, while 700.HK vanishes without an
// issue because it was not requested.
TEST_F(LongbridgeQuoteRead, QuotesAreSortedByTickerAndEverySymbolWithoutOneGetsAnIssue) {
  QuoteRecord spy_later = regular_record("SPY.US", "501");
  auto quotes = std::make_shared<ScriptedQuotes>(
      clock, std::vector<Answer>{records_answer({regular_record("QQQ.US", "440.1"), regular_record("SPY.US", "500"),
                                                 regular_record("MSFT.US", "410"), spy_later,
                                                 regular_record("TLT.US", "0"), regular_record("700.HK", "350"),
                                                 regular_record("AAPL.US", "230")})});
  const QuoteReading reading = read(quotes, {"SPY", "spy", "QQQ", "MSFT", "SPY", "TLT"});
  const auto calls = quotes->calls();
  ASSERT_EQ(calls.size(), 1u);
  // Each symbol is sent as typed with ".US" added, without changing case or dropping repeats.
  EXPECT_EQ(calls[0].symbols,
            (std::vector<std::string>{"SPY.US", "spy.US", "QQQ.US", "MSFT.US", "SPY.US", "TLT.US"}));
  const std::string at = R"(,"marketDataType":"realtime","asOf":"2025-03-04T14:30:00Z"})";
  EXPECT_EQ(quote_texts(reading),
            (std::vector<std::string>{R"({"symbol":"AAPL","price":230.0,"last":230.0)" + at,
                                      R"({"symbol":"MSFT","price":410.0,"last":410.0)" + at,
                                      R"({"symbol":"QQQ","price":440.1,"last":440.1)" + at,
                                      R"({"symbol":"SPY","price":500.0,"last":500.0)" + at,
                                      R"({"symbol":"SPY","price":501.0,"last":501.0)" + at}));
  EXPECT_EQ(issue_texts(reading), (std::vector<std::string>{"spy: Longbridge returned no usable U.S. quote",
                                                            "TLT: Longbridge returned no usable U.S. quote"}));
  EXPECT_TRUE(http.requests().empty());  // the token was fresh: no refresh
}

TEST_F(LongbridgeQuoteRead, NoSymbolsMeansNoConnection) {
  auto quotes = std::make_shared<ScriptedQuotes>(clock, std::vector<Answer>{});
  const QuoteReading reading = read(quotes, {});
  EXPECT_TRUE(reading.quotes.empty());
  EXPECT_TRUE(reading.issues.empty());
  EXPECT_TRUE(quotes->calls().empty());
}

// One failed request is reported once for each requested symbol, repeats included. The text also
// shows the line break in the broker's message turned into a space after the token is replaced.
TEST_F(LongbridgeQuoteRead, AFailedRequestIsEverySymbolsIssueWithTheTokenRedacted) {
  auto quotes = std::make_shared<ScriptedQuotes>(
      clock, std::vector<Answer>{Answer{std::unexpected(QuoteFailure{
                 "denied", "openapi error: code=401 message=token tok-A\nis not valid"})}});
  const QuoteReading reading = read(quotes, {"SPY", "TLT", "SPY"});
  const std::string message =
      "Longbridge real-time quote request failed: openapi error: code=401 message=token [redacted] is not valid";
  EXPECT_EQ(issue_texts(reading), (std::vector<std::string>{"SPY: " + message, "TLT: " + message, "SPY: " + message}));
  EXPECT_TRUE(reading.quotes.empty());
}

TEST_F(LongbridgeQuoteRead, ATokenRenewedForTheCallIsRedactedToo) {
  // The session's token would not last the quote call: the call renews it and signs the quote
  // connection in with the new token, which an error text may then carry.
  http.answer(200, R"({"access_token":"tok-B","refresh_token":"ref-B","token_type":"bearer","expires_in":3600})");
  auto quotes = std::make_shared<ScriptedQuotes>(
      clock, std::vector<Answer>{Answer{std::unexpected(QuoteFailure{"denied", "oauth error: tok-B was refused"})}});
  const QuoteReading reading = read(quotes, {"SPY"}, TradingSession::Regular, session(unix_now_seconds() + 20));
  (void)clear_longbridge_session();
  // The single request is the renewal. The text to hide is tok-B, which the caller never passed
  // in, so redaction has to use the token the call ended up with, not the one in the given
  // session.
  ASSERT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(issue_texts(reading), (std::vector<std::string>{
                                      "SPY: Longbridge real-time quote request failed: oauth error: [redacted] was refused"}));
}

TEST_F(LongbridgeQuoteRead, AHandleThatCannotBeMadeIsEverySymbolsIssue) {
  http.answer(500, "");  // the renewal that a token about to expire needs fails
  auto quotes = std::make_shared<ScriptedQuotes>(clock, std::vector<Answer>{});
  const QuoteReading reading = read(quotes, {"SPY", "TLT"}, TradingSession::Regular, session(unix_now_seconds() + 20));
  // The message joins the failed step with its cause. The connector is not reached, so no quote
  // request is made with a token that could not be renewed.
  EXPECT_EQ(issue_texts(reading),
            (std::vector<std::string>{
                "SPY: Unable to initialize Longbridge in-memory OAuth: Longbridge OAuth token refresh failed",
                "TLT: Unable to initialize Longbridge in-memory OAuth: Longbridge OAuth token refresh failed"}));
  EXPECT_TRUE(quotes->calls().empty());
}

TEST_F(LongbridgeQuoteRead, ATokenThatLastsTheCallIsUsedWithoutAskingTheTokenEndpoint) {
  // Within the five minutes of the refresh margin, with a token endpoint that would fail: the token
  // lasts the call, so the quotes come as they would without any renewal.
  http.answer(503, "");
  auto quotes = std::make_shared<ScriptedQuotes>(
      clock, std::vector<Answer>{records_answer({regular_record("SPY.US", "512.30")})});
  // With 100 seconds left no renewal is asked for, while the 20 seconds of the two tests before
  // this one do lead to one.
  const QuoteReading reading = read(quotes, {"SPY"}, TradingSession::Regular, session(unix_now_seconds() + 100));
  EXPECT_TRUE(http.requests().empty());
  ASSERT_EQ(reading.quotes.size(), 1u);
  EXPECT_EQ(reading.quotes[0].symbol, "SPY");
  EXPECT_TRUE(reading.issues.empty());
  EXPECT_EQ(quotes->calls().size(), 1u);
}

TEST_F(LongbridgeQuoteRead, AFetchStillRunningAfterTenSecondsIsAbandoned) {
  struct Case {
    const char* name;
    std::vector<Answer> script;
    std::size_t calls;
  };
  // The reply is a mere filler: the stalled request is abandoned before it could be returned.
  Answer stall{std::unexpected(QuoteFailure{"", ""})};
  stall.stall = true;
  const std::vector<Case> cases = {
      {"a request that never answers", {stall}, 1},
      // "Client is closed" after 8 s: the deadline comes during the 2.5 s pause, before a second request.
      {"the retry pause under way", {failure_answer("Client is closed", 8s), records_answer({})}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own clock, so the ten seconds start from a fresh one with no sleepers left
    // over from the case before.
    async::ManualClock case_clock;
    auto quotes = std::make_shared<ScriptedQuotes>(case_clock, c.script);
    std::optional<QuoteReading> reading;
    std::thread runner([&] {
      reading = run(read_longbridge_quotes(http.access(), QuoteAccess{quotes, &case_clock}, {"SPY", "TLT"}, config(),
                                           session(), TradingSession::Regular));
    });
    // The deadline and the request (or its delay) sleep on the clock.
    EXPECT_TRUE(sleepers_reach(case_clock, 2));
    // Both branches stop at 9.999 s: 8 s + 1999 ms in the delayed case, 9999 ms otherwise. The
    // delayed case needs two steps because its pause starts only once the failure has arrived.
    if (c.script.front().delay > 0s) {
      case_clock.advance(8s);
      EXPECT_TRUE(sleepers_reach(case_clock, 2));  // the deadline and the pause
      case_clock.advance(1999ms);
    } else {
      case_clock.advance(9999ms);
    }
    EXPECT_EQ(case_clock.sleepers(), 2u);
    EXPECT_FALSE(reading);
    // This completes the ten seconds. In the second case the pause would end at 8 + 2.5 = 10.5 s,
    // so the deadline comes half a second earlier and the scripted second answer is not asked for.
    case_clock.advance(1ms);
    runner.join();
    ASSERT_TRUE(reading);
    EXPECT_TRUE(reading->quotes.empty());
    EXPECT_EQ(issue_texts(*reading),
              (std::vector<std::string>{"SPY: Longbridge real-time quote reconnect timed out after 10 seconds",
                                        "TLT: Longbridge real-time quote reconnect timed out after 10 seconds"}));
    EXPECT_EQ(quotes->calls().size(), c.calls);
  }
}

}  // namespace
}  // namespace kestrova::longbridge
