/*
 * Checks how quote pushes are decoded and merged, with no network in between. Hand-encoded
 * protobuf bodies go through parse_push_message to become a PushEvent, and update_quote_store
 * merges such events into a QuoteStore, which the tests read back through depth_of, brokers_of,
 * trades_of, quotes_of and candlesticks_of. The merge takes the event by reference and fills it
 * too, so the quote test looks at both afterwards. The store tests build their own stores, so none
 * depends on another's pushes.
 */
#include <gtest/gtest.h>

#include "openapi/quote_store.h"
#include "openapi/tests/test_util.h"

namespace kestrova::openapi {
namespace {

using namespace testing;

// The result is dereferenced unchecked, so the text must be a literal that parses; use it for
// expected values, not for input under test.
Decimal dec(std::string_view text) { return *Decimal::parse(text); }

// Protocol bodies of the four pushes.
Bytes quote_body(std::string_view symbol, std::int64_t seq, std::string_view last, std::int64_t ts, std::int64_t volume,
                 int tag = 0, int session = 0, int status = 0) {
  // Fields 4, 5, 6 and 9 are fixed at 10, 12, 9 and 1000.5, and the merge test expects these
  // numbers back from the store. The cast keeps a negative ts as its 64-bit two's complement, a
  // ten-byte varint, which is how protobuf carries a negative int64.
  return concat({pb::str(1, symbol), pb::vi(2, static_cast<std::uint64_t>(seq)), pb::str(3, last), pb::str(4, "10"),
                 pb::str(5, "12"), pb::str(6, "9"), pb::vi(7, static_cast<std::uint64_t>(ts)),
                 pb::vi(8, static_cast<std::uint64_t>(volume)), pb::str(9, "1000.5"), pb::vi(10, status),
                 pb::vi(11, session), pb::vi(12, 5), pb::str(13, "50"), pb::vi(14, tag)});
}

Bytes depth_level(int position, std::string_view price, std::int64_t volume) {
  return concat({pb::vi(1, position), pb::str(2, price), pb::vi(3, volume), pb::vi(4, 1)});
}

Bytes trade_body(std::string_view symbol, std::vector<std::pair<std::string, std::int64_t>> trades) {
  Bytes out = concat({pb::str(1, symbol), pb::vi(2, 9)});
  // A repeated message field is the same key written once per element, so the trades are simply
  // appended. Direction 2 and session 1 are fixed and come back as Up and Pre.
  for (const auto& [price, ts] : trades)
    out = concat({out, pb::ld(3, concat({pb::str(1, price), pb::vi(2, 100), pb::vi(3, static_cast<std::uint64_t>(ts)),
                                         pb::str(4, "A"), pb::vi(5, 2), pb::vi(6, 1)}))});
  return out;
}

// A failed parse marks the test as failed but does not stop it: the caller goes on with a default
// event. The quote tag, second in the pair, is dropped.
PushEvent parse(std::uint8_t command, const Bytes& body) {
  auto r = parse_push_message(command, body);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? r->first : PushEvent{};
}

TEST(ParsePushMessage, EachKindByCommand) {
  auto quote = parse_push_message(101, quote_body("AAPL.US", 7, "189.5", 1700000000, 1234, 1, 2, 1));
  ASSERT_TRUE(quote);
  EXPECT_EQ(quote->first.sequence, 7);
  EXPECT_EQ(quote->first.symbol, "AAPL.US");
  EXPECT_EQ(quote->second, PushQuoteTag::Eod);
  const auto& q = std::get<PushQuote>(quote->first.detail);
  EXPECT_EQ(q.last_done, dec("189.5"));
  EXPECT_EQ(q.volume, 1234);
  EXPECT_EQ(q.trade_session, TradeSession::Post);
  EXPECT_EQ(q.trade_status, TradeStatus::Halted);
  EXPECT_EQ(q.current_turnover, dec("50"));

  // The price "word" does not parse: the level stays, without a price, and the push does not fail.
  // A depth push carries no quote tag.
  auto depth = parse_push_message(
      102, concat({pb::str(1, "700.HK"), pb::vi(2, 3), pb::ld(3, depth_level(2, "1.5", 10)),
                   pb::ld(3, depth_level(1, "word", 20)), pb::ld(4, depth_level(1, "1.4", 30))}));
  ASSERT_TRUE(depth);
  EXPECT_FALSE(depth->second);
  const auto& d = std::get<PushDepth>(depth->first.detail);
  ASSERT_EQ(d.asks.size(), 2u);
  EXPECT_EQ(d.asks[0].position, 2);  // push order kept here
  EXPECT_EQ(d.asks[1].price, std::nullopt);
  EXPECT_EQ(d.bids[0].price, dec("1.4"));

  // The broker id is sent packed: field 2 is length-delimited and its content is the bare varint
  // 5.
  auto brokers = parse_push_message(
      103, concat({pb::str(1, "700.HK"), pb::vi(2, 4), pb::ld(3, concat({pb::vi(1, 1), pb::ld(2, pb::varint(5))}))}));
  ASSERT_TRUE(brokers);
  EXPECT_EQ(std::get<PushBrokers>(brokers->first.detail).ask_brokers,
            (std::vector<Brokers>{Brokers{1, {5}}}));

  // An unparsable trade price turns into zero, unlike a depth price, which becomes nullopt.
  auto trades = parse_push_message(104, trade_body("AAPL.US", {{"1.5", 1700000000}, {"x", 1700000001}}));
  ASSERT_TRUE(trades);
  const auto& t = std::get<PushTrades>(trades->first.detail).trades;
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].direction, TradeDirection::Up);
  EXPECT_EQ(t[0].trade_session, TradeSession::Pre);
  EXPECT_TRUE(t[1].price.is_zero());
}

TEST(ParsePushMessage, Failures) {
  struct Case {
    std::uint8_t command;
    Bytes body;
    std::string text;
  };
  // An empty text means that the error's type is checked instead of its wording. The third body
  // announces five bytes and supplies one, so decoding itself fails. In the trade case the first
  // trade is good and the second has the bad timestamp: one bad element fails the whole push.
  const Case cases[] = {
      {105, {}, "unknown command: 105"},
      {1, {}, "unknown command: 1"},
      {101, bytes({0x0a, 0x05, 'a'}), ""},
      {104, trade_body("AAPL.US", {{"1", 1700000000}, {"1", 253402300800}}),
       "parse field: timestamp: timestamp was not in range"},
      {101, quote_body("AAPL.US", 1, "1", -377705116801, 1), "parse field: timestamp: timestamp was not in range"},
  };
  for (const auto& c : cases) {
    auto r = parse_push_message(c.command, c.body);
    ASSERT_FALSE(r) << int(c.command);
    if (c.text.empty()) {
      EXPECT_TRUE(std::holds_alternative<ProtobufDecodeError>(r.error().kind)) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  auto unknown = parse_push_message(105, {});
  ASSERT_FALSE(unknown);
  ASSERT_TRUE(std::holds_alternative<openapi_error::UnknownCommand>(unknown.error().kind));
  EXPECT_EQ(std::get<openapi_error::UnknownCommand>(unknown.error().kind).code, 105);
}

TEST(PushEventText, DebugForms) {
  PushEvent e{0, "AAPL.US", PushCandlestick{1000, Candlestick{}, true}};
  EXPECT_EQ(debug_text(e),
            "PushEvent { sequence: 0, symbol: \"AAPL.US\", detail: Candlestick(PushCandlestick { period: Day, "
            "candlestick: Candlestick { close: 0, open: 0, low: 0, high: 0, volume: 0, turnover: 0, timestamp: "
            "1970-01-01 00:00:00 +00:00:00, trade_session: Intraday, open_updated: false }, is_confirmed: true }) }");
  EXPECT_EQ(debug_text(PushEvent{3, "A", PushDepth{{Depth{1, std::nullopt, 2, 3}}, {}}}),
            "PushEvent { sequence: 3, symbol: \"A\", detail: Depth(PushDepth { asks: [Depth { position: 1, price: "
            "None, volume: 2, order_num: 3 }], bids: [] }) }");
  EXPECT_EQ(debug_text(PushEvent{4, "A", PushBrokers{{}, {Brokers{2, {7, 8}}}}}),
            "PushEvent { sequence: 4, symbol: \"A\", detail: Brokers(PushBrokers { ask_brokers: [], bid_brokers: "
            "[Brokers { position: 2, broker_ids: [7, 8] }] }) }");
  EXPECT_EQ(debug_text(PushEvent{5, "A", PushTrades{}}),
            "PushEvent { sequence: 5, symbol: \"A\", detail: Trade(PushTrades { trades: [] }) }");
  EXPECT_EQ(period_debug_name(7), "7");
}

TEST(QuoteStore, DepthAndBrokersMergeByPosition) {
  QuoteStore store;
  PushEvent first{1, "700.HK", PushDepth{{Depth{3, dec("3"), 30, 1}, Depth{1, dec("1"), 10, 1}}, {Depth{2, dec("2"), 5, 1}}}};
  update_quote_store(store, first);
  // Position 2 is new, and its zero volume does not remove it; position 3 is replaced; position 1
  // is not in the push and stays. The empty bid side leaves the stored bids alone. The result is
  // sorted by position although the first push came as 3, 1.
  PushEvent second{2, "700.HK", PushDepth{{Depth{2, dec("2"), 0, 0}, Depth{3, dec("3.5"), 31, 2}}, {}}};
  update_quote_store(store, second);
  EXPECT_EQ(depth_of(store, "700.HK").asks,
            (std::vector<Depth>{Depth{1, dec("1"), 10, 1}, Depth{2, dec("2"), 0, 0}, Depth{3, dec("3.5"), 31, 2}}));
  EXPECT_EQ(depth_of(store, "700.HK").bids, (std::vector<Depth>{Depth{2, dec("2"), 5, 1}}));

  PushEvent b1{1, "700.HK", PushBrokers{{Brokers{2, {1}}, Brokers{1, {2, 3}}}, {}}};
  // An empty broker list overwrites the stored ids, {1} becoming {}, but the position stays in the
  // list.
  PushEvent b2{2, "700.HK", PushBrokers{{Brokers{2, {}}}, {Brokers{1, {9}}}}};
  update_quote_store(store, b1);
  update_quote_store(store, b2);
  EXPECT_EQ(brokers_of(store, "700.HK"),
            (SecurityBrokers{{Brokers{1, {2, 3}}, Brokers{2, {}}}, {Brokers{1, {9}}}}));
  EXPECT_EQ(depth_of(store, "NONE.HK"), SecurityDepth{});
  EXPECT_EQ(brokers_of(store, "NONE.HK"), SecurityBrokers{});
}

TEST(QuoteStore, TradeListStaysBounded) {
  struct Case {
    std::size_t stored;
    std::size_t pushed;
    std::size_t kept;
  };
  // Trimmed in one step of 500, or down to the bound when the push alone is larger.
  const Case cases[] = {{1000, 1, 501}, {999, 1, 1000}, {0, 1000, 1000}, {900, 300, 700}, {0, 2500, 1000},
                        {1000, 1800, 1000}};
  // With 900 stored and 300 pushed, 1200 is over the bound of 1000 and one step leaves 700. With
  // 2500 pushed at once, a step would leave 2000, still too many, so the list is cut to 1000.
  // Exactly 1000, as from 999 and 1, is not trimmed.
  for (const auto& c : cases) {
    QuoteStore store;
    auto make = [](std::size_t n, std::int64_t first) {
      PushTrades t;
      for (std::size_t i = 0; i < n; ++i) {
        Trade tr;
        // The volume serves as a running number across both pushes, so the first and last volumes
        // show which trades survived: for 1000 and 1 they are 500 and 1000.
        tr.volume = first + static_cast<std::int64_t>(i);
        t.trades.push_back(tr);
      }
      return t;
    };
    if (c.stored) {
      PushEvent e{1, "A.US", make(c.stored, 0)};
      update_quote_store(store, e);
    }
    PushEvent e{2, "A.US", make(c.pushed, static_cast<std::int64_t>(c.stored))};
    update_quote_store(store, e);
    const auto kept = trades_of(store, "A.US", 100000);
    ASSERT_EQ(kept.size(), c.kept) << c.stored << " + " << c.pushed;
    // The newest survive, oldest first.
    EXPECT_EQ(kept.back().volume, static_cast<std::int64_t>(c.stored + c.pushed - 1));
    EXPECT_EQ(kept.front().volume, static_cast<std::int64_t>(c.stored + c.pushed - c.kept));
  }
}

TEST(QuoteStore, QuoteMergeFillsZerosFromTheStore) {
  QuoteStore store;
  // The first push of a symbol with last_done zero is forwarded with zero.
  PushEvent first = parse(101, quote_body("A.US", 1, "", 1700000000, 0));
  update_quote_store(store, first);
  EXPECT_TRUE(std::get<PushQuote>(first.detail).last_done.is_zero());

  PushEvent full = parse(101, quote_body("A.US", 2, "10.5", 1700000001, 300));
  update_quote_store(store, full);
  // Zero and unparsable values keep the stored ones; time, status and session are always the pushed.
  PushEvent sparse = parse(101, quote_body("A.US", 3, "abc", 1700000002, 0, 0, 0, 1));
  // quote_body always sends a non-zero open and high, so zeros are put in after parsing. The
  // second zero has three decimals: the merge must judge the value, not how it is written.
  std::get<PushQuote>(sparse.detail).open = Decimal{};
  std::get<PushQuote>(sparse.detail).high = *Decimal::from_parts(0, false, 3);  // 0.000
  update_quote_store(store, sparse);
  const auto& q = std::get<PushQuote>(sparse.detail);
  EXPECT_EQ(q.last_done, dec("10.5"));
  EXPECT_EQ(q.volume, 300);
  EXPECT_EQ(q.open, dec("10"));
  EXPECT_EQ(q.high, dec("12"));
  EXPECT_EQ(q.timestamp.unix_seconds(), 1700000002);
  EXPECT_EQ(q.trade_status, TradeStatus::Halted);
  // The merge works both ways: the stored quote and the event passed on end up equal.
  EXPECT_EQ(store.at("A.US").quote, q);

  // Symbols with no entry are left out of the answer rather than returned as empty quotes.
  const auto quotes = quotes_of(store, {"B.US", "A.US", "C.US"});
  ASSERT_EQ(quotes.size(), 1u);
  EXPECT_EQ(quotes[0], (RealtimeQuote{"A.US", dec("10.5"), dec("10"), dec("12"), dec("9"), q.timestamp, 300,
                                      dec("1000.5"), TradeStatus::Halted}));
}

TEST(QuoteStore, NewEntryDefaultsAndReads) {
  QuoteStore store;
  PushEvent depth{1, "X.SG", PushDepth{}};
  update_quote_store(store, depth);
  ASSERT_TRUE(store.contains("X.SG"));
  const SecurityData& entry = store.at("X.SG");
  EXPECT_EQ(entry.quote, PushQuote{});
  EXPECT_EQ(entry.quote.timestamp.unix_seconds(), 0);
  EXPECT_EQ(entry.board, SecurityBoard::Unknown);

  const auto closing_at = [](const char* price) {
    Candlestick candlestick;
    candlestick.close = dec(price);
    return candlestick;
  };
  // Candles are written straight into the entry, under period key 1. Asking for two of three gives
  // the newest two, oldest first, so the front closes at 2; a period or symbol that is not stored
  // gives an empty list.
  store["Y.US"].candlesticks[1].candlesticks = {closing_at("1"), closing_at("2"), closing_at("3")};
  EXPECT_EQ(candlesticks_of(store, "Y.US", 1, 2).size(), 2u);
  EXPECT_EQ(candlesticks_of(store, "Y.US", 1, 2).front().close, dec("2"));
  EXPECT_TRUE(candlesticks_of(store, "Y.US", 5, 2).empty());
  EXPECT_TRUE(candlesticks_of(store, "Z.US", 1, 2).empty());
  EXPECT_TRUE(trades_of(store, "Y.US", 0).empty());
  EXPECT_TRUE(trades_of(store, "Z.US", 10).empty());
}

TEST(MarketOfSymbol, ByTheTwoLettersAfterTheLastDot) {
  const std::pair<const char*, std::optional<Market>> cases[] = {
      {"AAPL.US", Market::US}, {"700.HK", Market::HK},      {"600519.SH", Market::CN}, {"000001.SZ", Market::CN},
      {"D05.SG", Market::SG},  {"BRK.B.US", Market::US},    {"AAPL.us", std::nullopt}, {"AAPL", std::nullopt},
      {"AAPL.USA", std::nullopt}, {"AAPL.U", std::nullopt}, {"BTC.CC", std::nullopt},  {".US", Market::US},
      {"AAPL.", std::nullopt},
  };
  // The suffix is case-sensitive. BRK.B.US shows that the last dot counts, and .US that the part
  // before it may be empty.
  for (const auto& [symbol, market] : cases) EXPECT_EQ(market_of_symbol(symbol), market) << symbol;
}

}  // namespace
}  // namespace kestrova::openapi
