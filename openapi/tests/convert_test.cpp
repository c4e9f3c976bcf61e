/*
 * Pins down how raw quote data turns into typed values: decimal strings, timestamps, numeric codes
 * and package or trade-day lists go in, and the tests check the converted value or the exact error
 * text. The decimal and timestamp tests come first because the message conversions further down
 * are built from the same pieces, so a failure there usually explains later ones. Two policies run
 * through the expectations: an unreadable price or an unknown code tends to degrade to a neutral
 * value, while a timestamp out of range fails the whole conversion with a "parse field" error
 * naming the field. Limits are tested in pairs, the last accepted value next to the first refused
 * one.
 */
#include <gtest/gtest.h>

#include "openapi/quote_types.h"

namespace kestrova::openapi {
namespace {

using namespace std::chrono;

// Turns a literal into a Decimal for the arithmetic tests. A bad literal is recorded as a
// non-fatal failure and a default Decimal is returned, so the calling test carries on without
// dereferencing an empty result.
Decimal dec(std::string_view text) {
  auto d = parse_decimal_field(text);
  EXPECT_TRUE(d) << text;
  return d ? *d : Decimal{};
}

// Results are compared as text because Decimal equality ignores trailing zeros, and the number of
// fractional digits is part of what is checked: "189.50" must keep its last zero, and "1.50E1"
// becomes "15.0" since moving the point once uses up one of two fractional digits.
TEST(DecimalParse, AcceptedInputs) {
  // The magnitude limit is 2^96 - 1, or 79228162514264337593543950335. For
  // "7922816251426433759354395033.56", one fractional digit would give ...50336, one past the
  // limit, so the fraction goes entirely and the result ends in 5034. With ".54" the digits end in
  // 50335, which just fits. In the tie cases, 1.5 and 2.5 units of the 28th digit both become 2,
  // while 2.51 becomes 3.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"0", "0"},
      {"150", "150"},
      {"189.50", "189.50"},
      {"-0.001", "-0.001"},
      {"+7.25", "7.25"},
      {".5", "0.5"},
      {"5.", "5"},
      {"-0", "0"},
      {"000123.4500", "123.4500"},
      {"79228162514264337593543950335", "79228162514264337593543950335"},
      {"-79228162514264337593543950335", "-79228162514264337593543950335"},
      {"0.0000000000000000000000000001", "0.0000000000000000000000000001"},
      // More than 28 fractional digits round half to even.
      {"0.00000000000000000000000000015", "0.0000000000000000000000000002"},
      {"0.00000000000000000000000000025", "0.0000000000000000000000000002"},
      {"0.000000000000000000000000000251", "0.0000000000000000000000000003"},
      {"1.00000000000000000000000000000000001", "1.0000000000000000000000000000"},
      // Digits that do not fit in 96 bits: rounded to the scale that fits.
      {"7922816251426433759354395033.56", "7922816251426433759354395034"},
      {"7922816251426433759354395033.54", "7922816251426433759354395033.5"},
      // Scientific notation (the fallback).
      {"1.5e2", "150"},
      {"1.50E1", "15.0"},
      {"-2e-3", "-0.002"},
      {"1e+3", "1000"},
      {"12.e1", "120"},
      {"0e999999999", "0"},
      {"1e-40", "0.0000000000000000000000000000"},
  };
  for (const auto& [text, expected] : cases) {
    auto d = parse_decimal_field(text);
    // A fatal check, since the next line dereferences d. The streamed d.error() is evaluated just
    // when the check fails, which is when an error exists.
    ASSERT_TRUE(d) << text << ": " << d.error();
    EXPECT_EQ(d->to_string(), expected) << text;
  }
}

// Whitespace is not trimmed, separators are not skipped, and an exponent needs digits before and
// after the "e". The numeric refusals are about size: 79228162514264337593543950335.5 is a tie
// that rounds to the even neighbour ending in 336, which is 2^96 and no longer fits, and 1e29 is
// larger still.
TEST(DecimalParse, RefusedInputs) {
  for (const char* text : {"", " ", "abc", "1.2.3", "1,000", "1_000", " 1", "1 ", "+", "-", ".", "e5", "1e", "1e+",
                           "1.5e2.5", "0x10", "NaN", "inf", "79228162514264337593543950336",
                           "79228162514264337593543950335.5", "1e29", "--1", "1e5e5"}) {
    EXPECT_FALSE(parse_decimal_field(text)) << text;
  }
}

TEST(DecimalValue, ComparisonAndArithmetic) {
  // Equality is by value, not by stored digits and scale. That is why the other tests compare
  // to_string() when the scale matters.
  EXPECT_EQ(dec("1.5"), dec("1.50"));
  EXPECT_LT(dec("-2"), dec("-1.99"));
  EXPECT_GT(dec("79228162514264337593543950335"), dec("0.0000000000000000000000000001"));
  // Both operands have the same 29 digits and differ just in where the point stands, so a
  // comparison that looked at the digits alone would call them equal.
  EXPECT_LT(dec("7.9228162514264337593543950335"), dec("79228162514264337593543950335"));
  EXPECT_EQ(Decimal::from_int(-42).to_string(), "-42");
  // The smallest int64 has magnitude 2^63, which has no positive int64 counterpart. Negating it
  // before widening would overflow.
  EXPECT_EQ(Decimal::from_int(std::numeric_limits<std::int64_t>::min()).to_string(), "-9223372036854775808");
  EXPECT_EQ(dec("1.25").checked_add(dec("0.755"))->to_string(), "2.005");
  EXPECT_EQ(dec("1").checked_sub(dec("3.5"))->to_string(), "-2.5");
  // The sum is 2^96, one more than the magnitude can hold, and there is no fractional digit to
  // give up, so the result is empty and does not wrap.
  EXPECT_FALSE(dec("79228162514264337593543950335").checked_add(dec("1")));
  // The exact sum needs 29 digits: the fraction is rounded away.
  EXPECT_EQ(dec("79228162514264337593543950334").checked_add(dec("0.4"))->to_string(),
            "79228162514264337593543950334");
}

// The scale of a product is the sum of both scales, so 12.5 * 10 gives "125.0", until that exceeds
// 28 digits or the magnitude outgrows 96 bits. The product is then rounded half to even from its
// exact value: 0.000000000000251 * 0.000000000000001 is 2.51 units of the 28th digit and becomes
// 3.
TEST(DecimalValue, ExactProduct) {
  // In the last row, doubling the digits gives exactly 2^96, one too many. Dropping one fractional
  // digit turns ...50336 into ...5033.6, which rounds to ...5034 and leaves 27 fractional digits.
  // The row with 4294967296 is (2^63 - 1) * 2^32, a product wider than 64 bits that still fits.
  const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
      {"12.5", "10", "125.0"},
      {"12.5", "1000", "12500.0"},
      {"-1.5", "2", "-3.0"},
      {"-1.5", "-2", "3.0"},
      {"0", "-7", "0"},
      {"0.0000000000000001", "0.0000000000000001", "0.0000000000000000000000000000"},
      {"0.00000000000005", "0.0000000000000003", "0.0000000000000000000000000000"},
      {"0.00000000000005", "0.0000000000000005", "0.0000000000000000000000000000"},
      {"0.000000000000251", "0.000000000000001", "0.0000000000000000000000000003"},
      {"0.000000000000015", "0.00000000000001", "0.0000000000000000000000000002"},
      {"0.000000000000025", "0.00000000000001", "0.0000000000000000000000000002"},
      {"9223372036854775807", "4294967296", "39614081257132168792477007872"},
      // 96 bits of magnitude: fractional digits are rounded away until the product fits.
      {"7922816251426433759354395033.5", "10", "79228162514264337593543950335"},
      {"3.9614081257132168796771975168", "2", "7.922816251426433759354395034"},
  };
  for (const auto& [a, b, product] : cases) {
    const auto p = dec(a).checked_mul(dec(b));
    ASSERT_TRUE(p) << a << " * " << b;
    EXPECT_EQ(p->to_string(), product) << a << " * " << b;
  }
  // These products are integers, so no fractional digits can be rounded away to make room and the
  // multiplication has to report failure. The last one overshoots the limit by exactly one.
  EXPECT_FALSE(dec("79228162514264337593543950335").checked_mul(dec("2")));
  EXPECT_FALSE(dec("9223372036854775807").checked_mul(dec("9223372036854775807")));
  EXPECT_FALSE(dec("8589934592").checked_mul(dec("9223372036854775808")));  // 2^96
}

// Years -9999 to 9999 are accepted, both ends included, and one second beyond either end is
// refused. Negative seconds count back from 1970, so -1 is the last second of 1969. The second
// argument of convert_timestamp is the field name that reappears in the error text.
TEST(Timestamps, RangeOfTheDateTimeType) {
  const std::vector<std::tuple<std::int64_t, bool, const char*>> cases = {
      {0, true, "1970-01-01 00:00:00 +00:00:00"},
      {1704445200, true, "2024-01-05 09:00:00 +00:00:00"},
      {-1, true, "1969-12-31 23:59:59 +00:00:00"},
      {253402300799, true, "9999-12-31 23:59:59 +00:00:00"},
      {253402300800, false, ""},
      {-377705116800, true, "-9999-01-01 00:00:00 +00:00:00"},
      {-377705116801, false, ""},
      {std::numeric_limits<std::int64_t>::max(), false, ""},
  };
  for (const auto& [secs, ok, text] : cases) {
    auto t = convert_timestamp(secs, "timestamp");
    // Has to be fatal: the branches below read either the value or the error, and reading the
    // wrong one would be invalid.
    ASSERT_EQ(t.has_value(), ok) << secs;
    if (ok) EXPECT_EQ(t->to_string(), text);
    else EXPECT_EQ(t.error().text(), "parse field: timestamp: timestamp was not in range");
  }
  auto ny = DateTime::from_unix_utc(1704445200)->to_offset(-5 * 3600);
  ASSERT_TRUE(ny);
  EXPECT_EQ(ny->to_string(), "2024-01-05 04:00:00 -05:00:00");
  // The two values print differently, 04:00 at -05:00 against 09:00 at +00:00, yet compare equal
  // because equality looks at the instant and not at the offset.
  EXPECT_EQ(*ny, *DateTime::from_unix_utc(1704445200));
}

TEST(EnumerationConversions, Tables) {
  // The range runs past both ends of the valid codes in the tables, so negative and too large
  // codes are covered. In each of the four conversions an unknown code yields the enumerator with
  // value 0 and no error, which means callers cannot tell it from a genuine 0.
  for (int code = -2; code <= 12; ++code) {
    const auto status = trade_status_from_code(code);
    EXPECT_EQ(static_cast<int>(status), code >= 0 && code <= 10 ? code : 0) << code;
    const auto session = trade_session_from_code(code);
    EXPECT_EQ(static_cast<int>(session), code >= 0 && code <= 3 ? code : 0) << code;
    const auto direction = trade_direction_from_code(code);
    EXPECT_EQ(static_cast<int>(direction), code == 1 || code == 2 ? code : 0) << code;
    EXPECT_EQ(static_cast<int>(push_quote_tag_from_code(code)), code == 1 ? 1 : 0) << code;
  }
  EXPECT_EQ(debug_name(TradeStatus::SuspendTrade), "SuspendTrade");
  EXPECT_EQ(debug_name(TradeSession::Overnight), "Overnight");
  EXPECT_EQ(debug_name(TradeDirection::Up), "Up");
  EXPECT_EQ(debug_name(static_cast<TradeSessions>(0)), "Intraday");
  EXPECT_EQ(debug_name(static_cast<TradeSessions>(7)), "All");
  EXPECT_EQ(security_board_from_name("HKEquity"), SecurityBoard::HKEquity);
  EXPECT_EQ(security_board_from_name("VIXIndex"), SecurityBoard::VIXIndex);
  // Board names are matched with case, and a miss gives Unknown, not a failure.
  EXPECT_EQ(security_board_from_name("hkequity"), SecurityBoard::Unknown);
  EXPECT_EQ(debug_name(SecurityBoard::SZGEMNonConnect), "SZGEMNonConnect");
  // Fixes the numeric value of this enumerator, so inserting or removing one ahead of it without
  // explicit values makes this fail.
  EXPECT_EQ(static_cast<int>(SecurityBoard::VIXIndex), 26);
}

// Known bits are printed by name from the lowest up, and whatever remains is printed as one
// hexadecimal number. 0x31 is QUOTE (0x1) plus 0x30, hence "QUOTE | 0x30". With no bits set, the
// text is "0x0" so the parentheses are not left empty.
TEST(SubFlagsText, Format) {
  EXPECT_EQ(format_sub_flags({0}), "SubFlags(0x0)");
  EXPECT_EQ(format_sub_flags({SubFlags::QUOTE}), "SubFlags(QUOTE)");
  EXPECT_EQ(format_sub_flags({SubFlags::QUOTE | SubFlags::TRADE}), "SubFlags(QUOTE | TRADE)");
  EXPECT_EQ(format_sub_flags({0x0F}), "SubFlags(QUOTE | DEPTH | BROKER | TRADE)");
  EXPECT_EQ(format_sub_flags({0x31}), "SubFlags(QUOTE | 0x30)");
  EXPECT_EQ(format_sub_flags({0x80}), "SubFlags(0x80)");
}

// Baseline that the tests copy and then alter. Two prices are odd on purpose: open uses scientific
// notation and low is not a number, so the conversion must cope with both in an otherwise ordinary
// quote.
quote_proto::SecurityQuote sample_quote() {
  quote_proto::SecurityQuote q;
  q.symbol = "AAPL.US";
  q.last_done = "189.5";
  q.prev_close = "188.25";
  q.open = "1.885e2";
  q.high = "190";
  q.low = "oops";
  q.timestamp = 1704445200;
  q.volume = 123456789012;
  q.turnover = "23400000.55";
  q.trade_status = 3;
  return q;
}

TEST(QuoteConversion, SecurityQuote) {
  auto q = sample_quote();
  // The initializers are positional. The fifth, "188.5", is the high that is checked below, so
  // reordering the members of PrePostQuote would break this. The post-market quote stays unset and
  // must remain absent after conversion.
  q.pre_market_quote = quote_proto::PrePostQuote{"188", 1704430000, 10, "1880", "188.5", "187", "188.25"};
  auto c = convert_security_quote(q);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->symbol, "AAPL.US");
  EXPECT_EQ(c->last_done.to_string(), "189.5");
  EXPECT_EQ(c->open.to_string(), "188.5");
  EXPECT_TRUE(c->low.is_zero());  // an unreadable price becomes zero
  EXPECT_EQ(c->timestamp.unix_seconds(), 1704445200);
  EXPECT_EQ(c->volume, 123456789012);
  EXPECT_EQ(c->trade_status, TradeStatus::Fuse);
  ASSERT_TRUE(c->pre_market_quote);
  EXPECT_EQ(c->pre_market_quote->high.to_string(), "188.5");
  EXPECT_FALSE(c->post_market_quote);

  // An empty price and an unknown status code are both tolerated: they become zero and Normal, and
  // the quote as a whole still converts.
  auto empty = sample_quote();
  empty.last_done = "";
  empty.trade_status = 77;
  auto e = convert_security_quote(empty);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->last_done.is_zero());
  EXPECT_EQ(e->trade_status, TradeStatus::Normal);
}

TEST(QuoteConversion, TimestampFailures) {
  auto edge = sample_quote();
  edge.timestamp = 253402300799;
  ASSERT_TRUE(convert_security_quote(edge));
  edge.timestamp = 253402300800;
  auto bad = convert_security_quote(edge);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "parse field: timestamp: timestamp was not in range");

  // The main timestamp is valid here; just the nested overnight quote is out of range, and that is
  // enough to fail the entire quote.
  auto night = sample_quote();
  night.over_night_quote = quote_proto::PrePostQuote{};
  night.over_night_quote->timestamp = -377705116801;
  EXPECT_FALSE(convert_security_quote(night));

  // The start is valid and the end is one second too late, so the error names end_at. The wording
  // differs from the wire member, which is called end.
  quote_proto::PackageDetail package{"k", "n", "d", 0, 253402300800};
  auto end = convert_package_detail(package);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(), "parse field: end_at: timestamp was not in range");
  package.start = std::numeric_limits<std::int64_t>::min();
  // Now both ends are out of range, and the error names start_at: the start is converted first and
  // its failure hides the other.
  auto start = convert_package_detail(package);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().text(), "parse field: start_at: timestamp was not in range");
}

// The conversion returns a pair, the quote and its tag, because the tag is not part of the quote
// type. That is also why the debug text below does not mention it.
TEST(QuoteConversion, PushQuoteAndTag) {
  quote_proto::PushQuote p{"AAPL.US", 9, "189.5", "188", "190", "187", 1704445200, 1000, "189500", 12, 9, 10, "1895", 1};
  auto c = convert_push_quote(p);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first.trade_status, TradeStatus::Normal);   // 12 is not a status
  EXPECT_EQ(c->first.trade_session, TradeSession::Intraday);  // 9 is not a session
  EXPECT_EQ(c->first.current_volume, 10);
  EXPECT_EQ(c->first.current_turnover.to_string(), "1895");
  EXPECT_EQ(c->second, PushQuoteTag::Eod);
  EXPECT_EQ(debug_text(c->first),
            "PushQuote { last_done: 189.5, open: 188, high: 190, low: 187, timestamp: 2024-01-05 09:00:00 +00:00:00, "
            "volume: 1000, turnover: 189500, trade_status: Normal, trade_session: Intraday, current_volume: 10, "
            "current_turnover: 1895 }");
  // Counterpart to the fallbacks above: 5 is not a tag and becomes Normal, while 2 is a real
  // session and must come through as Post.
  p.tag = 5;
  p.trade_session = 2;
  auto d = convert_push_quote(p);
  EXPECT_EQ(d->second, PushQuoteTag::Normal);
  EXPECT_EQ(d->first.trade_session, TradeSession::Post);
}

TEST(QuoteConversion, Trades) {
  // The last two numbers of a trade are direction and session. The first trade has unknown codes
  // for both (7 and 9) and falls back to Neutral and Intraday; the second has the valid codes 2
  // and 3.
  std::vector<quote_proto::Trade> trades = {{"189.5", 10, 1704445201, "U", 7, 9}, {"1.5e1", 5, 1704445202, "", 2, 3}};
  auto c = convert_push_trades(trades);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 2u);
  EXPECT_EQ((*c)[0].direction, TradeDirection::Neutral);
  EXPECT_EQ((*c)[0].trade_session, TradeSession::Intraday);
  EXPECT_EQ((*c)[1].price.to_string(), "15");
  EXPECT_EQ((*c)[1].direction, TradeDirection::Up);
  EXPECT_EQ((*c)[1].trade_session, TradeSession::Overnight);
  EXPECT_EQ(debug_text((*c)[0]),
            "Trade { price: 189.5, volume: 10, timestamp: 2024-01-05 09:00:01 +00:00:00, trade_type: \"U\", "
            "direction: Neutral, trade_session: Intraday }");

  // One bad timestamp fails the whole batch, including the two good trades before it. An empty
  // batch is a success with no entries.
  trades.push_back({"1", 1, 253402300800, "", 0, 0});
  auto bad = convert_push_trades(trades);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "parse field: timestamp: timestamp was not in range");
  EXPECT_TRUE(convert_push_trades({})->empty());
}

TEST(QuoteConversion, Candlesticks) {
  // The prices are given as close, open, low, high, which is easy to misread; the debug text below
  // confirms that order.
  quote_proto::Candlestick k{"10.5", "10", "9.5", "11", 1000, "10500", 1704412800, quote_proto::TradeSession::PreTrade};
  auto c = convert_candlestick(k);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->trade_session, TradeSession::Pre);
  // Nothing in k sets this flag explicitly, yet the converted candlestick has to carry it as true.
  EXPECT_TRUE(c->open_updated);
  EXPECT_EQ(debug_text(*c),
            "Candlestick { close: 10.5, open: 10, low: 9.5, high: 11, volume: 1000, turnover: 10500, "
            "timestamp: 2024-01-05 00:00:00 +00:00:00, trade_session: Pre, open_updated: true }");
  // Stricter than push quotes and trades: an unknown session is an error here, not Intraday, and
  // the message carries the raw number. The values lie just above, below and well outside the
  // valid codes 0 to 3.
  for (int session : {4, -1, 7}) {
    k.trade_session = static_cast<quote_proto::TradeSession>(session);
    auto bad = convert_candlestick(k);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "parse field: trade_session: unknown enumeration value " + std::to_string(session));
  }
  // The timestamp is looked at before the session.
  k.timestamp = 253402300800;
  // k still has session 7 from the last pass of the loop, so both fields are bad and the message
  // shows which one wins.
  EXPECT_EQ(convert_candlestick(k).error().text(), "parse field: timestamp: timestamp was not in range");
}

TEST(QuoteConversion, DepthAndBrokers) {
  // An unreadable depth price becomes an absent price, not zero as in a quote, so a level without
  // a price stays distinguishable from one priced at 0. The level itself is kept with its
  // position, volume and order count, so the list does not shrink.
  auto levels = convert_depth_list({{1, "", 10, 1}, {2, "word", 20, 2}, {3, "1.5e2", 30, 3}, {4, "320.2", 40, 4}});
  ASSERT_EQ(levels.size(), 4u);
  EXPECT_FALSE(levels[0].price);
  EXPECT_FALSE(levels[1].price);
  EXPECT_EQ(levels[2].price->to_string(), "150");
  EXPECT_EQ(levels[3].position, 4);
  EXPECT_EQ(levels[3].volume, 40);
  EXPECT_EQ(levels[3].order_num, 4);
  EXPECT_EQ(debug_text(levels[0]), "Depth { position: 1, price: None, volume: 10, order_num: 1 }");
  EXPECT_EQ(debug_text(levels[3]), "Depth { position: 4, price: Some(320.2), volume: 40, order_num: 4 }");
  // The extra parentheses keep the commas inside the braces from being taken as separate macro
  // arguments.
  EXPECT_EQ(convert_brokers({3, {1, 2}}), (Brokers{3, {1, 2}}));
}

TEST(QuoteConversion, Packages) {
  EXPECT_TRUE(convert_package_details({})->empty());
  std::map<std::string, quote_proto::PackageDetail> by_key = {{"a", {"a", "A", "first", 0, 86400}},
                                                               {"b", {"b", "B", "", 86400, 172800}}};
  // The result is a list in the iteration order of the map, which is sorted by key, so "a" can be
  // expected at index 0.
  auto list = convert_package_details(by_key);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].key, "a");
  EXPECT_EQ((*list)[0].end_at.to_string(), "1970-01-02 00:00:00 +00:00:00");
  EXPECT_EQ(debug_text((*list)[1]),
            "QuotePackageDetail { key: \"b\", name: \"B\", description: \"\", start_at: 1970-01-02 00:00:00 +00:00:00, "
            "end_at: 1970-01-03 00:00:00 +00:00:00 }");
  // The new entry sorts last, after two valid packages, and still makes the complete conversion
  // fail.
  by_key["c"] = {"c", "C", "", -377705116801, 0};
  auto bad = convert_package_details(by_key);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "parse field: start_at: timestamp was not in range");

  // Market names come from the map keys, and the packages within a market keep their given order,
  // so "HK" precedes "US" and "u2" is second in its list.
  std::map<std::string, quote_proto::MarketPackageDetail> by_market = {
      {"HK", {{{"h", "H", "", 0, 1}}, ""}}, {"US", {{{"u1", "U1", "", 0, 1}, {"u2", "U2", "", 2, 3}}, "delayed"}}};
  auto markets = convert_market_package_details(by_market);
  ASSERT_TRUE(markets);
  ASSERT_EQ(markets->size(), 2u);
  EXPECT_EQ((*markets)[1].market, "US");
  EXPECT_EQ((*markets)[1].warning_msg, "delayed");
  ASSERT_EQ((*markets)[1].packages.size(), 2u);
  EXPECT_EQ((*markets)[1].packages[1].key, "u2");
  // The fault sits in the second package of the second market. The error passes up through both
  // levels unchanged and names the field but not the market or the package.
  by_market["US"].packages[1].end = 253402300800;
  EXPECT_EQ(convert_market_package_details(by_market).error().text(),
            "parse field: end_at: timestamp was not in range");
}

TEST(TradeDayList, ParsesEightDigitDates) {
  // A repeated date is stored once, so the size is 1 and not 2.
  auto twice = parse_trade_day_list({"20240105", "20240105"});
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->size(), 1u);
  EXPECT_EQ(*twice->begin(), year_month_day(year(2024), month(1), day(5)));
  EXPECT_TRUE(parse_trade_day_list({})->empty());
  EXPECT_TRUE(parse_trade_day_list({"20240229"}));  // a leap day

  // The text is read as four digits of year, two of month and two of day, and the first problem
  // decides the message. "20241305" has a readable month, 13, that is out of range, whereas in
  // "2024-01-05" the month would start at the hyphen and cannot be read. "202401051" contains a
  // full date and then has one digit left over.
  const std::vector<std::pair<const char*, const char*>> refused = {
      {"20240230", "the 'day' component is out of range for the month"},
      {"20230229", "the 'day' component is out of range for the month"},
      {"2024-01-05", "the 'month' component could not be parsed"},
      {"202401051", "unexpected trailing characters; the end of input was expected"},
      {"20240105 ", "unexpected trailing characters; the end of input was expected"},
      {"2024010", "the 'day' component could not be parsed"},
      {"20241305", "the 'month' component is out of range"},
      {"", "the 'year' component could not be parsed"},
      {"2024a105", "the 'month' component could not be parsed"},
  };
  for (const auto& [text, description] : refused) {
    // A valid date goes first, to show that one bad entry fails the list. The field name in the
    // message is fixed as half_trade_day.
    auto r = parse_trade_day_list({"20240102", text});
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), std::string("parse field: half_trade_day: ") + description) << text;
  }
  // The inverse direction: month and day are padded to two digits, giving text that the parser
  // above accepts again.
  EXPECT_EQ(format_trade_date(year_month_day(year(2024), month(1), day(5))), "20240105");
}

}  // namespace
}  // namespace kestrova::openapi
