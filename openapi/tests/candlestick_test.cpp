/*
 * Checks how trades and quotes become candlesticks: an instant is first placed in a trading
 * period, then merged into the tail of its session, and the resulting action is applied to a
 * series and turned into events. The tests follow that path, starting with the calendars and the
 * price and volume flags, going on to the pure merge functions that return an action, and ending
 * with calls that drive a whole symbol. A series stores its newest candlestick per session twice,
 * in the list and in a tail with an index, and much of the checking is that both copies agree.
 * Times are written as market-local text and converted by small helpers, so expected values can be
 * read as wall-clock times.
 */
#include <gtest/gtest.h>

#include <random>

// date.h's parser reads its seconds into a local that GCC 12 takes for uninitialized (a false warning
// about date::from_stream, reached from the parses below).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <date/tz.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "openapi/candlesticks.h"

namespace kestrova::openapi {
namespace {

using namespace std::chrono;
using update_action::AppendNew;
using update_action::Ignore;
using update_action::UpdateLast;

// The parse result is dereferenced without a check, so the text must be a valid number. Helpers
// that accept an empty price test for it before they call this.
Decimal dec(std::string_view text) { return *Decimal::parse(text); }

// The instant of a local time "2025-03-10 09:30:59" in a zone.
DateTime at(std::string_view zone, std::string_view local) {
  // The stream needs a string of its own, because a string_view cannot initialise it directly.
  std::istringstream in{std::string(local)};
  date::local_seconds ls;
  in >> date::parse("%Y-%m-%d %H:%M:%S", ls);
  // A failed parse is reported but does not stop the helper, which goes on with whatever the
  // parser left in the value.
  EXPECT_FALSE(in.fail()) << local;
  // With choose::latest a local time that occurs twice resolves to its second occurrence, and one
  // skipped by a clock change does not throw. The first 01:30 of 2025-11-02 in New York therefore
  // cannot be produced here, and the repeated-hour test builds its instants from UTC.
  const auto z = date::make_zoned(date::locate_zone(zone), ls, date::choose::latest);
  return *DateTime::from_unix_utc(z.get_sys_time().time_since_epoch().count());
}

// The local text of an instant in a zone.
std::string local_text(std::string_view zone, DateTime t) {
  // The inverse of at() for unambiguous times: whole seconds go in, so the text has no fraction
  // and can be compared with the table strings character by character.
  const auto z = date::make_zoned(date::locate_zone(zone), date::sys_seconds{seconds{t.unix_seconds()}});
  return date::format("%Y-%m-%d %H:%M:%S", z.get_local_time());
}

year_month_day ymd(int y, unsigned m, unsigned d) { return year{y} / month{m} / day{d}; }

// One row of the calendar table. Both texts are read in the time zone of the calendar that the
// market and board select, so a row needs no zone of its own.
struct SessionCase {
  Market market;
  SecurityBoard board;
  TradeSession session;
  // When set, the date part of the local text is entered as a half day; otherwise the set passed
  // to the match is empty.
  bool half_day;
  // Minutes for the intraday lengths. The longer ones are codes: the rows show 1000 giving the
  // day, 2000 the Monday of the week, 3000 the first of the month, 3500 the first of the quarter
  // and 4000 the first of January.
  std::int32_t period;
  const char* local;     // market-local time of the push
  const char* expected;  // market-local start of the period; nullptr: no period
};

TEST(MarketSessions, PlaceTimesInPeriods) {
  using enum Market;
  using enum TradeSession;
  const auto main = SecurityBoard::USMain;
  // Minute periods are counted from the start of the session part that holds the time, not from
  // midnight or the full hour. In the US, 10:05 with 60 minutes gives 09:30; on the VIX board,
  // 04:00 with 30 gives 03:15 + 30 = 03:45. The overnight session is split at midnight: 23:00 with
  // 240 gives 20:00, but 03:00 gives 00:00. On 2025-03-09, 03:10 with 120 would start at 02:00, an
  // hour the clock skips, so there is no period, while 60 gives 03:00.
  const SessionCase cases[] = {
      // US: the four sessions, normal and half days.
      {US, main, Intraday, false, 1, "2025-03-10 09:30:59", "2025-03-10 09:30:00"},
      {US, main, Intraday, false, 1, "2025-03-10 09:29:59", nullptr},
      {US, main, Intraday, false, 1, "2025-03-10 15:59:59", "2025-03-10 15:59:00"},
      {US, main, Intraday, false, 1, "2025-03-10 16:00:00", nullptr},
      {US, main, Post, false, 1, "2025-03-10 16:00:00", "2025-03-10 16:00:00"},
      {US, main, Post, false, 1, "2025-03-10 20:00:00", nullptr},
      {US, main, Pre, false, 5, "2025-03-10 04:07:00", "2025-03-10 04:05:00"},
      {US, main, Pre, false, 1, "2025-03-10 03:59:59", nullptr},
      {US, main, Overnight, false, 5, "2025-03-10 00:07:00", "2025-03-10 00:05:00"},
      {US, main, Overnight, false, 1, "2025-03-10 23:59:59", "2025-03-10 23:59:00"},
      {US, main, Overnight, false, 60, "2025-03-10 21:30:00", "2025-03-10 21:00:00"},
      {US, main, Overnight, false, 240, "2025-03-10 23:00:00", "2025-03-10 20:00:00"},
      {US, main, Overnight, false, 240, "2025-03-10 03:00:00", "2025-03-10 00:00:00"},
      {US, main, Overnight, false, 45, "2025-03-10 20:50:00", "2025-03-10 20:45:00"},
      {US, main, Overnight, false, 1, "2025-03-10 12:00:00", nullptr},
      {US, main, Intraday, false, 30, "2025-03-10 10:05:00", "2025-03-10 10:00:00"},
      {US, main, Intraday, false, 60, "2025-03-10 10:05:00", "2025-03-10 09:30:00"},
      {US, main, Intraday, true, 1, "2025-11-28 12:59:00", "2025-11-28 12:59:00"},
      {US, main, Intraday, true, 1, "2025-11-28 13:00:00", nullptr},
      {US, main, Post, true, 1, "2025-11-28 13:00:00", "2025-11-28 13:00:00"},
      {US, main, Post, true, 1, "2025-11-28 16:59:00", "2025-11-28 16:59:00"},
      {US, main, Post, true, 1, "2025-11-28 17:00:00", nullptr},
      // US boards with their own calendars (Intraday only).
      {US, SecurityBoard::USOptionS, Intraday, false, 1, "2025-03-10 16:10:00", "2025-03-10 16:10:00"},
      {US, SecurityBoard::USOptionS, Intraday, false, 1, "2025-03-10 16:15:00", nullptr},
      {US, SecurityBoard::USOptionS, Pre, false, 1, "2025-03-10 05:00:00", nullptr},
      {US, SecurityBoard::USOptionS, Intraday, true, 1, "2025-11-28 13:14:00", "2025-11-28 13:14:00"},
      {US, SecurityBoard::USOptionS, Intraday, true, 1, "2025-11-28 13:15:00", nullptr},
      {US, SecurityBoard::USOption, Intraday, false, 1, "2025-03-10 16:10:00", nullptr},  // the US table
      {US, SecurityBoard::VIXIndex, Intraday, false, 1, "2025-03-10 03:15:00", "2025-03-10 03:15:00"},
      {US, SecurityBoard::VIXIndex, Intraday, false, 1, "2025-03-10 09:27:00", nullptr},
      {US, SecurityBoard::VIXIndex, Intraday, false, 30, "2025-03-10 04:00:00", "2025-03-10 03:45:00"},
      {US, SecurityBoard::VIXIndex, Intraday, false, 30, "2025-03-10 09:40:00", "2025-03-10 09:30:00"},
      {US, SecurityBoard::VIXIndex, Intraday, true, 1, "2025-11-28 13:15:00", nullptr},
      // HK: lunch break, grace after the close, afternoon periods counted from 13:00.
      {HK, SecurityBoard::HKEquity, Intraday, false, 5, "2025-03-10 12:03:00", nullptr},
      {HK, SecurityBoard::HKEquity, Intraday, false, 5, "2025-03-10 13:02:00", "2025-03-10 13:00:00"},
      {HK, SecurityBoard::HKEquity, Intraday, false, 5, "2025-03-10 16:08:00", "2025-03-10 16:00:00"},
      {HK, SecurityBoard::HKEquity, Intraday, false, 1, "2025-03-10 16:09:59", "2025-03-10 16:00:00"},
      {HK, SecurityBoard::HKEquity, Intraday, false, 5, "2025-03-10 16:10:00", nullptr},
      {HK, SecurityBoard::HKEquity, Intraday, false, 60, "2025-03-10 10:45:00", "2025-03-10 10:30:00"},
      {HK, SecurityBoard::HKEquity, Intraday, false, 120, "2025-03-10 15:10:00", "2025-03-10 15:00:00"},
      {HK, SecurityBoard::HKEquity, Intraday, false, 1, "2025-03-10 09:29:00", nullptr},
      {HK, SecurityBoard::HKEquity, Pre, false, 1, "2025-03-10 09:00:00", nullptr},
      {HK, SecurityBoard::HKEquity, Intraday, true, 1, "2025-12-24 12:05:00", "2025-12-24 12:00:00"},
      {HK, SecurityBoard::HKEquity, Intraday, true, 1, "2025-12-24 13:00:00", nullptr},
      // CN: grace after 15:00, nothing on half days.
      {CN, SecurityBoard::SHMainConnect, Intraday, false, 1, "2025-03-10 15:05:00", "2025-03-10 15:00:00"},
      {CN, SecurityBoard::SHMainConnect, Intraday, false, 1, "2025-03-10 11:30:00", nullptr},
      {CN, SecurityBoard::SHMainConnect, Intraday, true, 1, "2025-03-10 10:00:00", nullptr},
      // SG: 300 s of grace after 17:15 and after the half day's 12:15.
      {SG, SecurityBoard::SGMain, Intraday, false, 1, "2025-03-10 17:19:00", "2025-03-10 17:15:00"},
      {SG, SecurityBoard::SGMain, Intraday, false, 1, "2025-03-10 17:20:00", nullptr},
      {SG, SecurityBoard::SGMain, Intraday, false, 1, "2025-03-10 12:30:00", nullptr},
      {SG, SecurityBoard::SGMain, Intraday, true, 1, "2025-12-24 12:19:00", "2025-12-24 12:15:00"},
      {SG, SecurityBoard::SGMain, Intraday, true, 1, "2025-12-24 13:30:00", nullptr},
      // Day and longer: 00:00 of the chosen date, Intraday only, inside a session.
      {HK, SecurityBoard::HKEquity, Intraday, false, 1000, "2025-03-10 16:05:00", "2025-03-10 00:00:00"},
      {HK, SecurityBoard::HKEquity, Intraday, false, 1000, "2025-03-10 20:00:00", nullptr},
      {US, main, Pre, false, 1000, "2025-03-10 05:00:00", nullptr},
      {US, main, Intraday, false, 2000, "2025-12-30 10:00:00", "2025-12-29 00:00:00"},  // ISO week 1 of 2026
      {US, main, Intraday, false, 2000, "2025-03-09 10:00:00", "2025-03-03 00:00:00"},  // a Sunday
      {US, main, Intraday, false, 3000, "2025-03-10 10:00:00", "2025-03-01 00:00:00"},
      {US, main, Intraday, false, 3500, "2025-08-15 10:00:00", "2025-07-01 00:00:00"},
      {US, main, Intraday, false, 3500, "2025-12-31 10:00:00", "2025-10-01 00:00:00"},
      {US, main, Intraday, false, 4000, "2025-08-15 10:00:00", "2025-01-01 00:00:00"},
      // Clock changes: a period start that does not exist locally gives none.
      {US, main, Overnight, false, 120, "2025-03-09 03:10:00", nullptr},
      {US, main, Overnight, false, 60, "2025-03-09 03:10:00", "2025-03-09 03:00:00"},
      // Period numbers without a rule.
      {US, main, Intraday, false, 7, "2025-03-10 10:00:00", nullptr},
      {US, main, Intraday, false, 0, "2025-03-10 10:00:00", nullptr},
  };
  for (const auto& c : cases) {
    const MarketSessions* sessions = market_sessions_for(c.market, c.board);
    // A fatal check, because the calendar is dereferenced on the next line. It ends the test, so
    // later rows are not run after a failure here.
    ASSERT_NE(sessions, nullptr);
    const std::string zone(sessions->time_zone);
    // The push is converted in the same zone that later formats the result, so a row can differ
    // from its expectation by the period rule alone.
    const DateTime t = at(zone, c.local);
    HalfTradeDays half;  // local dates
    if (c.half_day) {
      // The first ten characters of the local text are the date, for example "2025-11-28" from
      // "2025-11-28 12:59:00".
      std::istringstream in{std::string(c.local).substr(0, 10)};
      date::sys_days d;
      in >> date::parse("%Y-%m-%d", d);
      half.insert(year_month_day{d});
    }
    // The set is passed even when it is empty, so these rows also prove that an empty set means a
    // normal day. Other tests pass a null pointer for the same meaning.
    const auto start = match_trading_session(*sessions, c.session, &half, c.period, t);
    const std::string label = std::string(debug_name(c.market)) + " " + std::string(debug_name(c.board)) + " " +
                              std::string(debug_name(c.session)) + (c.half_day ? " half " : " ") +
                              std::to_string(c.period) + " " + c.local;
    // A null expectation means the time belongs to no period of that session. The loop must move
    // on here, since the checks below require a result.
    if (!c.expected) {
      EXPECT_FALSE(start) << label << " gave " << (start ? local_text(zone, *start) : "");
      continue;
    }
    // Must be fatal: the value is dereferenced in the two comparisons that follow.
    ASSERT_TRUE(start) << label;
    // Wall-clock text alone would not reveal a wrong UTC offset in the result, which is why the
    // offset is compared separately below.
    EXPECT_EQ(local_text(zone, *start), c.expected) << label;
    // The result carries the market's offset at that instant.
    EXPECT_EQ(start->offset_seconds(), to_market_offset_datetime(*start, *date::locate_zone(zone))->offset_seconds());
  }
}

// Guards the conversion of a local period start back to UTC in the autumn hour that occurs twice.
// Looking the local time up again would be ambiguous, so the result has to keep the offset that
// applied to the trade.
TEST(MarketSessions, RepeatedLocalHourKeepsTheTradesOwnOffset) {
  const MarketSessions& us = *market_sessions_for(Market::US, SecurityBoard::USMain);
  // 2025-11-02 01:30 happens twice in New York; the second time is 06:30 UTC.
  const DateTime second = *DateTime::from_unix_utc(sys_seconds{sys_days{ymd(2025, 11, 2)}}.time_since_epoch().count() +
                                                   6 * 3600 + 30 * 60 + 20);
  // The trade is at 06:30:20 UTC, 01:30:20 local time. Its minute must start exactly 20 seconds
  // earlier; taking the other 01:30 would put the start a full hour off.
  const auto start = match_trading_session(us, TradeSession::Overnight, nullptr, 1, second);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->unix_seconds(), second.unix_seconds() - 20);
  EXPECT_EQ(start->offset_seconds(), -5 * 3600);
  // One hour earlier is 05:30:20 UTC, which reads as the same local time but still has the summer
  // offset of -4 hours. Together the two calls show that equal local text yields two different
  // starts.
  const auto first = match_trading_session(us, TradeSession::Overnight, nullptr, 1,
                                           *DateTime::from_unix_utc(second.unix_seconds() - 3600));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->unix_seconds(), second.unix_seconds() - 20 - 3600);
  EXPECT_EQ(first->offset_seconds(), -4 * 3600);
}

// The lookup gives null where a market has no calendar, so callers have to test the pointer before
// use. An unknown board is no obstacle when the market itself is known, as the CN and HK lines
// show.
TEST(MarketSessions, CalendarsByMarketAndBoard) {
  EXPECT_EQ(market_sessions_for(Market::Unknown, SecurityBoard::USMain), nullptr);
  EXPECT_EQ(market_sessions_for(Market::Crypto, SecurityBoard::Unknown), nullptr);
  // The multiplier scales turnover: price times volume is multiplied by 100 for CN and left as it
  // is for HK.
  EXPECT_EQ(market_sessions_for(Market::CN, SecurityBoard::Unknown)->multiplier, 100);
  EXPECT_EQ(market_sessions_for(Market::HK, SecurityBoard::Unknown)->multiplier, 1);
  // The index flag decides which pushes move a series: on the index board tested further down,
  // trades are ignored and quotes update the minute candlestick. A board that moves between these
  // two lists changes its source of updates.
  for (auto board : {SecurityBoard::USDJI, SecurityBoard::USNSDQ, SecurityBoard::USSector, SecurityBoard::HKHS,
                     SecurityBoard::HKSector, SecurityBoard::CNIX, SecurityBoard::CNSector, SecurityBoard::STI,
                     SecurityBoard::SGSector, SecurityBoard::SPXIndex, SecurityBoard::VIXIndex})
    EXPECT_TRUE(is_index_board(board)) << debug_name(board);
  for (auto board : {SecurityBoard::Unknown, SecurityBoard::USMain, SecurityBoard::USOption, SecurityBoard::USOptionS,
                     SecurityBoard::HKEquity, SecurityBoard::SGMain})
    EXPECT_FALSE(is_index_board(board)) << debug_name(board);
}

TEST(TradeUpdateFields, ByMarketBoardConditionAndSession) {
  using enum Market;
  // The flags are single bits combined with OR, and the table compares the raw bits. A row with 0
  // expects a trade that moves neither price nor volume.
  constexpr std::uint8_t P = UpdateFields::PRICE, V = UpdateFields::VOLUME, PV = P | V;
  struct Case {
    Market market;
    SecurityBoard board;
    const char* type;
    TradeSession session;
    std::uint8_t fields;
  };
  const auto main = SecurityBoard::USMain;
  // Trade codes are read per market, so "A" counts fully in the US and not at all in HK. The code
  // "I" depends on more: on the US main board it gives volume only in the Intraday and Overnight
  // sessions but price as well in Pre and Post, and on both option boards it moves the price
  // during Intraday. An unlisted US or HK code gives 0, while the CN and SG rows take arbitrary
  // text as a full trade.
  const Case cases[] = {
      {US, main, "", TradeSession::Intraday, PV},
      {US, main, "1", TradeSession::Intraday, PV},
      {US, main, "A", TradeSession::Intraday, PV},
      {US, main, "X", TradeSession::Intraday, PV},
      {US, main, "C", TradeSession::Intraday, V},
      {US, main, "W", TradeSession::Intraday, V},
      {US, main, "I", TradeSession::Intraday, V},
      {US, main, "I", TradeSession::Overnight, V},
      {US, main, "I", TradeSession::Pre, PV},
      {US, main, "I", TradeSession::Post, PV},
      {US, SecurityBoard::USOption, "I", TradeSession::Intraday, PV},
      {US, SecurityBoard::USOptionS, "I", TradeSession::Intraday, PV},
      {US, main, "Z", TradeSession::Intraday, 0},
      {US, main, "a", TradeSession::Intraday, 0},  // compared exactly
      {US, main, "AB", TradeSession::Intraday, 0},
      {HK, SecurityBoard::HKEquity, "", TradeSession::Intraday, PV},
      {HK, SecurityBoard::HKEquity, "U", TradeSession::Intraday, PV},
      {HK, SecurityBoard::HKEquity, "D", TradeSession::Intraday, V},
      {HK, SecurityBoard::HKEquity, "Y", TradeSession::Intraday, V},
      {HK, SecurityBoard::HKEquity, "A", TradeSession::Intraday, 0},
      {CN, SecurityBoard::SHMainConnect, "anything", TradeSession::Intraday, PV},
      {SG, SecurityBoard::SGMain, "Q", TradeSession::Intraday, PV},
      {Crypto, SecurityBoard::Unknown, "", TradeSession::Intraday, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trade_update_fields(c.market, c.board, c.type, c.session).bits, c.fields)
        << debug_name(c.market) << " " << debug_name(c.board) << " '" << c.type << "' " << debug_name(c.session);
  }
}

// ---- merge rules ----

Trade trade(DateTime t, std::string_view price, std::int64_t volume, TradeSession session = TradeSession::Intraday,
            std::string type = "") {
  // Builds a trade with just the fields that the merge rules are tested on; the defaults are an
  // Intraday trade with an empty type.
  Trade tr;
  // An empty text leaves the price default-constructed, which is how the tests express a trade
  // that arrived without a usable price. Passing it to dec() would dereference a failed parse.
  tr.price = price.empty() ? Decimal{} : dec(price);
  tr.volume = volume;
  tr.timestamp = t;
  tr.trade_type = std::move(type);
  tr.trade_session = session;
  return tr;
}

// The last parameter says whether a trade with a price has set the open. It defaults to true, so
// an expected candlestick whose open was only carried over from the previous close must pass
// false, or the equality check fails.
Candlestick candle(DateTime start, std::string_view o, std::string_view h, std::string_view l, std::string_view c,
                   std::int64_t volume, std::string_view turnover, TradeSession session = TradeSession::Intraday,
                   bool open_updated = true) {
  Candlestick k;
  k.timestamp = start;
  k.open = dec(o);
  k.high = dec(h);
  k.low = dec(l);
  k.close = dec(c);
  k.volume = volume;
  k.turnover = dec(turnover);
  k.trade_session = session;
  k.open_updated = open_updated;
  return k;
}

// Builds a series that already satisfies the rule the merge code relies on: each session in the
// list has a tail holding a copy of its last candlestick and that candlestick's index. The list
// must be in time order for this to hold.
CandlestickSeries series_of(std::vector<Candlestick> list, TradeSessions scope = TradeSessions::All) {
  CandlestickSeries s;
  s.trade_sessions = scope;
  // A later entry of the same session overwrites the earlier tail, so the last one wins. For two
  // Intraday entries the tail ends up with index 1.
  for (std::size_t i = 0; i < list.size(); ++i) s.tails[list[i].trade_session] = TailCandlestick{list[i], i};
  // The move has to come after the loop, which still reads the list to fill the tails.
  s.candlesticks = std::move(list);
  return s;
}

constexpr UpdateFields kBoth{UpdateFields::PRICE | UpdateFields::VOLUME};
constexpr UpdateFields kVolumeOnly{UpdateFields::VOLUME};

const char* kNy = "America/New_York";

TEST(MergeTrade, CnTurnoverUsesTheMultiplier) {
  const MarketSessions& cn = *market_sessions_for(Market::CN, SecurityBoard::SHMainConnect);
  const DateTime start = at("Asia/Shanghai", "2025-03-10 10:00:00");
  // The starting turnover already includes the factor: 100 × 12.1 × 100 = 121000.
  const auto series = series_of({candle(start, "12", "12.6", "11.9", "12.1", 100, "121000")});
  const auto action =
      merge_trade(series, {cn, nullptr}, 1, trade(at("Asia/Shanghai", "2025-03-10 10:00:30"), "12.5", 10), kBoth);
  // The type check is fatal because std::get throws when the action holds another alternative. The
  // same pattern precedes the other unpacked actions.
  ASSERT_TRUE(std::holds_alternative<UpdateLast>(action));
  const auto& c = std::get<UpdateLast>(action).candlestick;
  EXPECT_EQ(c.volume, 110);
  EXPECT_EQ(c.turnover, dec("133500"));  // 121000 + 12.5 × 10 × 100
  // The new close of 12.5 lies between the low of 11.9 and the high of 12.6, so neither extreme
  // moves, and the open is never touched by a later trade once it is set.
  EXPECT_EQ(c.close, dec("12.5"));
  EXPECT_EQ(c.high, dec("12.6"));
  EXPECT_EQ(c.low, dec("11.9"));
  EXPECT_EQ(c.open, dec("12"));
}

// Runs the flag rules and the merge together: one identical trade, a different board, and so a
// different effect on the price.
TEST(MergeTrade, ConditionIOnlyMovesOptionPrices) {
  const DateTime start = at(kNy, "2025-03-10 10:00:00");
  const auto series = series_of({candle(start, "10", "10", "10", "10", 5, "50")});
  const Trade t = trade(at(kNy, "2025-03-10 10:00:10"), "11", 2, TradeSession::Intraday, "I");
  for (auto board : {SecurityBoard::USMain, SecurityBoard::USOption}) {
    const auto& sessions = *market_sessions_for(Market::US, board);
    // The flags come from the real rule here instead of a constant, so a change to the "I" rule
    // shows up in this test as well.
    const auto fields = trade_update_fields(Market::US, board, t.trade_type, t.trade_session);
    const auto action = merge_trade(series, {sessions, nullptr}, 1, t, fields);
    ASSERT_TRUE(std::holds_alternative<UpdateLast>(action));
    const auto& c = std::get<UpdateLast>(action).candlestick;
    EXPECT_EQ(c.volume, 7);
    // Turnover uses the trade's price even where that price may not move the candlestick: 50 + 11
    // × 2 = 72 on both boards.
    EXPECT_EQ(c.turnover, dec("72"));
    EXPECT_EQ(c.close, board == SecurityBoard::USOption ? dec("11") : dec("10")) << debug_name(board);
    EXPECT_EQ(c.high, board == SecurityBoard::USOption ? dec("11") : dec("10")) << debug_name(board);
  }
}

// A volume-only trade can start a new period but brings no price for it, so the four prices are
// borrowed from the previous close and the open stays provisional. The second half shows how the
// next priced trade settles it.
TEST(MergeTrade, VolumeOnlyTradeOpensAMinuteAtThePreviousClose) {
  const auto& us = *market_sessions_for(Market::US, SecurityBoard::USMain);
  const DateTime m0 = at(kNy, "2025-03-10 10:00:00");
  auto series = series_of({candle(m0, "10", "10.5", "9.5", "10.2", 5, "50")});
  const auto opened = merge_trade(series, {us, nullptr}, 1, trade(at(kNy, "2025-03-10 10:01:05"), "11", 3), kVolumeOnly);
  ASSERT_TRUE(std::holds_alternative<AppendNew>(opened));
  const auto& append = std::get<AppendNew>(opened);
  // The candlestick that the new one replaces as tail travels with the action, so that it can be
  // announced as finished when the action is applied.
  EXPECT_EQ(append.confirmed, series.candlesticks[0]);
  // The prices are all the old close of 10.2, not the trade's 11, yet turnover is 3 × 11 = 33. The
  // final false marks the open as not yet set.
  EXPECT_EQ(append.candlestick, candle(at(kNy, "2025-03-10 10:01:00"), "10.2", "10.2", "10.2", "10.2", 3, "33",
                                       TradeSession::Intraday, false));
  // Merging only computes an action and leaves the series alone. Without applying it here, the
  // next merge would still see the 10:00 candlestick as tail and append again instead of updating.
  push_candlestick(series, TradeSession::Intraday, 1, opened, PushCandlestickMode::Realtime);

  // The first trade with a price sets the open, whatever the earlier prices were.
  const auto priced = merge_trade(series, {us, nullptr}, 1, trade(at(kNy, "2025-03-10 10:01:30"), "9.8", 1), kBoth);
  ASSERT_TRUE(std::holds_alternative<UpdateLast>(priced));
  // The open becomes 9.8 since it was still provisional, while the borrowed 10.2 remains as the
  // high and 9.8 becomes the low. Volume is 3 + 1 = 4 and turnover 33 + 9.8 = 42.8. The expected
  // open flag is now true by default.
  EXPECT_EQ(std::get<UpdateLast>(priced).candlestick,
            candle(at(kNy, "2025-03-10 10:01:00"), "9.8", "10.2", "9.8", "9.8", 4, "42.8"));
}

// The flags allow a price change here, so it is the price value itself that must be rejected.
// Otherwise one push without a price would drag the low and the close to 0.
TEST(MergeTrade, ZeroOrUnparsedPriceMovesNoPrice) {
  const auto& us = *market_sessions_for(Market::US, SecurityBoard::USMain);
  const DateTime m0 = at(kNy, "2025-03-10 10:00:00");
  const auto series = series_of({candle(m0, "10", "10.5", "9.5", "10.2", 5, "50")});
  // In the same minute: the volume counts, no price becomes 0.
  const auto same = merge_trade(series, {us, nullptr}, 1, trade(at(kNy, "2025-03-10 10:00:40"), "", 7), kBoth);
  ASSERT_TRUE(std::holds_alternative<UpdateLast>(same));
  // Volume grows from 5 to 12, and turnover stays at 50 because a zero price contributes nothing.
  EXPECT_EQ(std::get<UpdateLast>(same).candlestick, candle(m0, "10", "10.5", "9.5", "10.2", 12, "50"));
  // In a new minute: opened at the previous close, open not yet set.
  const auto next = merge_trade(series, {us, nullptr}, 1, trade(at(kNy, "2025-03-10 10:01:40"), "0", 7), kBoth);
  ASSERT_TRUE(std::holds_alternative<AppendNew>(next));
  EXPECT_EQ(std::get<AppendNew>(next).candlestick,
            candle(at(kNy, "2025-03-10 10:01:00"), "10.2", "10.2", "10.2", "10.2", 7, "0", TradeSession::Intraday, false));
  // Without a tail there is nothing to open at.
  const auto empty = series_of({});
  // An empty series has no previous close to borrow, so the push is dropped, volume included,
  // rather than starting a candlestick at 0.
  EXPECT_TRUE(std::holds_alternative<Ignore>(
      merge_trade(empty, {us, nullptr}, 1, trade(at(kNy, "2025-03-10 10:01:40"), "", 7), kBoth)));
}

TEST(MergeTrade, FirstTradeStaleTradeAndNoPeriod) {
  const auto& us = *market_sessions_for(Market::US, SecurityBoard::USMain);
  const auto empty = series_of({});
  // With five-minute periods 10:03 belongs to the one starting at 10:00. The start, not the time
  // of the trade, becomes the timestamp.
  const auto first = merge_trade(empty, {us, nullptr}, 5, trade(at(kNy, "2025-03-10 10:03:00"), "10", 4), kBoth);
  ASSERT_TRUE(std::holds_alternative<AppendNew>(first));
  // Nothing came before, so there is no finished candlestick to report.
  EXPECT_FALSE(std::get<AppendNew>(first).confirmed);
  EXPECT_EQ(std::get<AppendNew>(first).candlestick, candle(at(kNy, "2025-03-10 10:00:00"), "10", "10", "10", "10", 4, "40"));
  // Volume only and no tail: nothing to start from.
  EXPECT_TRUE(std::holds_alternative<Ignore>(
      merge_trade(empty, {us, nullptr}, 5, trade(at(kNy, "2025-03-10 10:03:00"), "10", 4), kVolumeOnly)));

  // The tail starts at 10:05. The trade at 10:03 maps to 10:00, before the tail, and is dropped: a
  // closed period is not reopened.
  const auto series = series_of({candle(at(kNy, "2025-03-10 10:05:00"), "10", "10", "10", "10", 1, "10")});
  EXPECT_TRUE(std::holds_alternative<Ignore>(
      merge_trade(series, {us, nullptr}, 5, trade(at(kNy, "2025-03-10 10:03:00"), "10", 4), kBoth)));
  // At 16:03 the Intraday session is over and no period is found, so the trade is ignored even
  // though it is newer than the tail.
  EXPECT_TRUE(std::holds_alternative<Ignore>(
      merge_trade(series, {us, nullptr}, 5, trade(at(kNy, "2025-03-10 16:03:00"), "10", 4), kBoth)));
  // No fields at all: the candlestick stays as it is, yet the action is still an update.
  EXPECT_EQ(merge_trade(series, {us, nullptr}, 5, trade(at(kNy, "2025-03-10 10:06:00"), "12", 4), UpdateFields{}),
            UpdateAction(UpdateLast{series.candlesticks[0]}));
}

// Both overflow cases, turnover past the decimal range and volume past 64 bits, must leave the
// series unchanged as a whole. A partial update would leave volume and turnover describing
// different sets of trades.
TEST(MergeTrade, TurnoverBeyondTheDecimalRangeIsIgnoredNotWrapped) {
  const auto& us = *market_sessions_for(Market::US, SecurityBoard::USMain);
  const DateTime m0 = at(kNy, "2025-03-10 10:00:00");
  const auto series = series_of({candle(m0, "10", "10", "10", "10", 1, "10")});
  // The price parses on its own; it is the product with a volume of 2 that no longer fits.
  const auto huge = merge_trade(series, {us, nullptr}, 1,
                                trade(at(kNy, "2025-03-10 10:00:10"), "79228162514264337593543950335", 2), kBoth);
  EXPECT_TRUE(std::holds_alternative<Ignore>(huge));
  auto full = series;
  // At the largest 64-bit value even one more share would overflow.
  full.candlesticks[0].volume = std::numeric_limits<std::int64_t>::max();
  // The tail has its own copy of the candlestick, so changing the list entry alone would leave the
  // two out of step and the merge could still see the old volume.
  full.tails[TradeSession::Intraday].candlestick = full.candlesticks[0];
  EXPECT_TRUE(std::holds_alternative<Ignore>(
      merge_trade(full, {us, nullptr}, 1, trade(at(kNy, "2025-03-10 10:00:10"), "10", 1), kBoth)));
}

// Builds a quote with fixed figures. The totals for the day (1000 and 10500) differ clearly from
// the amounts since the last push (10 and 105), so a test shows which of the two was used.
PushQuote quote_at(DateTime t, std::string_view last, TradeSession session = TradeSession::Intraday) {
  PushQuote q;
  q.timestamp = t;
  // As with trades, an empty text means that no last price was sent.
  q.last_done = last.empty() ? Decimal{} : dec(last);
  q.open = dec("10");
  q.high = dec("12");
  q.low = dec("9");
  q.volume = 1000;
  q.turnover = dec("10500");
  q.current_volume = 10;
  q.current_turnover = dec("105");
  q.trade_session = session;
  return q;
}

// A day candlestick is not accumulated from quotes: it is rebuilt from the quote's running day
// figures. What has to be decided is whether it replaces the tail, follows it or is dropped, by
// comparing local dates.
TEST(MergeDayQuote, ReplaceAppendOrIgnoreByLocalDate) {
  const auto& hk = *market_sessions_for(Market::HK, SecurityBoard::HKEquity);
  const char* zone = "Asia/Hong_Kong";
  const DateTime today = at(zone, "2025-03-10 00:00:00");
  const auto q = quote_at(at(zone, "2025-03-10 10:15:00"), "11.5");
  // Open, high, low, volume and turnover are taken over from the quote, the close is its last
  // price, and the timestamp is local midnight rather than the quote's 10:15.
  const Candlestick expected = candle(today, "10", "12", "9", "11.5", 1000, "10500");

  auto no_tail = merge_day_quote(series_of({}), {hk, nullptr}, q);
  ASSERT_TRUE(std::holds_alternative<AppendNew>(no_tail));
  EXPECT_EQ(std::get<AppendNew>(no_tail), (AppendNew{std::nullopt, expected}));

  const auto same_day = series_of({candle(today, "1", "1", "1", "1", 1, "1")});
  // The old values are replaced, not added to: the volume becomes 1000, not 1001, so receiving the
  // same quote twice does no harm.
  EXPECT_EQ(merge_day_quote(same_day, {hk, nullptr}, q), UpdateAction(UpdateLast{expected}));

  const Candlestick yesterday = candle(at(zone, "2025-03-07 00:00:00"), "1", "1", "1", "1", 1, "1");
  // The tail is from the Friday before, so the new day need not be the next calendar day. The old
  // one is handed over as finished.
  EXPECT_EQ(merge_day_quote(series_of({yesterday}), {hk, nullptr}, q), UpdateAction(AppendNew{yesterday, expected}));

  const Candlestick later = candle(at(zone, "2025-03-11 00:00:00"), "1", "1", "1", "1", 1, "1");
  // A quote older than the newest day is dropped, as a stale trade is in a minute series.
  EXPECT_EQ(merge_day_quote(series_of({later}), {hk, nullptr}, q), UpdateAction(Ignore{}));
  // Same local date but another instant (a server candlestick stamped at the open): not replaced.
  const Candlestick same_date_other_time = candle(at(zone, "2025-03-10 09:30:00"), "1", "1", "1", "1", 1, "1");
  EXPECT_EQ(merge_day_quote(series_of({same_date_other_time}), {hk, nullptr}, q), UpdateAction(Ignore{}));

  // A quote without a last price never closes a day at 0.
  EXPECT_EQ(merge_day_quote(series_of({yesterday}), {hk, nullptr}, quote_at(q.timestamp, "")), UpdateAction(Ignore{}));
}

// ---- applying actions and the events they send ----

TEST(PushCandlestick, EventsByMode) {
  const DateTime m0 = at(kNy, "2025-03-10 10:00:00");
  const DateTime m1 = at(kNy, "2025-03-10 10:01:00");
  const Candlestick a = candle(m0, "10", "10", "10", "10", 1, "10");
  const Candlestick a2 = candle(m0, "10", "11", "10", "11", 2, "21");
  const Candlestick b = candle(m1, "11", "11", "11", "11", 1, "11");
  struct Case {
    PushCandlestickMode mode;
    UpdateAction action;
    std::vector<PushCandlestick> sent;
  };
  // Realtime sends each change, and an append gives two events in a fixed order: the finished
  // candlestick with the flag true, then the new one with false. Confirmed sends the finished one
  // alone, so a plain update is silent in that mode.
  const Case cases[] = {
      {PushCandlestickMode::Realtime, UpdateLast{a2}, {{1, a2, false}}},
      {PushCandlestickMode::Confirmed, UpdateLast{a2}, {}},
      {PushCandlestickMode::Realtime, AppendNew{a, b}, {{1, a, true}, {1, b, false}}},
      {PushCandlestickMode::Confirmed, AppendNew{a, b}, {{1, a, true}}},
      {PushCandlestickMode::Realtime, Ignore{}, {}},
  };
  for (const auto& c : cases) {
    // Applying an action changes the series, so each case needs a fresh one.
    auto series = series_of({a});
    EXPECT_EQ(push_candlestick(series, TradeSession::Intraday, 1, c.action, c.mode), c.sent);
  }
  auto series = series_of({a});
  push_candlestick(series, TradeSession::Intraday, 1, AppendNew{a, b}, PushCandlestickMode::Realtime);
  EXPECT_EQ(series.candlesticks, (std::vector<Candlestick>{a, b}));
  // The tail has to move along with the append, to the new candlestick and its index 1; the next
  // merge starts from it.
  EXPECT_EQ(series.tails.at(TradeSession::Intraday), (TailCandlestick{b, 1}));
}

// Sessions share one list kept in time order. The first candlestick of a session may therefore
// belong in the middle or at the front, and tails behind that place have to be renumbered.
TEST(PushCandlestick, NewSessionIsPlacedByTimeAndShiftsLaterTails) {
  const Candlestick pre = candle(at(kNy, "2025-03-10 09:00:00"), "9", "9", "9", "9", 1, "9", TradeSession::Pre);
  const Candlestick day1 = candle(at(kNy, "2025-03-10 10:00:00"), "10", "10", "10", "10", 1, "10");
  auto series = series_of({day1});
  // The candlestick at 09:00 goes before the one at 10:00, which pushes the Intraday tail from
  // index 0 to 1. Leaving that index at 0 would let the next Intraday update overwrite the wrong
  // entry.
  push_candlestick(series, TradeSession::Pre, 1, AppendNew{std::nullopt, pre}, PushCandlestickMode::Realtime);
  EXPECT_EQ(series.candlesticks, (std::vector<Candlestick>{pre, day1}));
  EXPECT_EQ(series.tails.at(TradeSession::Pre).index, 0u);
  EXPECT_EQ(series.tails.at(TradeSession::Intraday).index, 1u);
  // A candlestick with the same start replaces and moves nothing.
  const Candlestick pre2 = candle(pre.timestamp, "9", "9.5", "9", "9.5", 2, "19", TradeSession::Pre);
  // Removing the tail while its candlestick stays in the list makes the next append look like the
  // first of its session, although the start is already taken.
  series.tails.erase(TradeSession::Pre);
  push_candlestick(series, TradeSession::Pre, 1, AppendNew{std::nullopt, pre2}, PushCandlestickMode::Realtime);
  EXPECT_EQ(series.candlesticks, (std::vector<Candlestick>{pre2, day1}));
  EXPECT_EQ(series.tails.at(TradeSession::Intraday).index, 1u);
}

// One append takes the list from 1000 to 1001 entries, and 501 are cut from the front to leave
// 500. The tails around the cut are what can go wrong by one.
TEST(PushCandlestick, TrimKeepsTheNewest500) {
  std::vector<Candlestick> list;
  const DateTime base = at(kNy, "2025-03-10 00:00:00");
  for (int i = 0; i < 1000; ++i)
    list.push_back(candle(*DateTime::from_unix_utc(base.unix_seconds() + 60 * i), "1", "1", "1", "1", 1, "1"));
  // The list is copied, not moved, because its last element is still needed for the append below.
  auto series = series_of(list);
  // 501 of 1001 go: a tail on the last removed place falls off, one on the first kept place moves to 0.
  series.candlesticks[500].trade_session = TradeSession::Pre;
  // The tail is entered by hand after the session of that entry is changed, so that list and tail
  // agree before the trim.
  series.tails[TradeSession::Pre] = TailCandlestick{series.candlesticks[500], 500};
  series.candlesticks[501].trade_session = TradeSession::Overnight;
  series.tails[TradeSession::Overnight] = TailCandlestick{series.candlesticks[501], 501};
  const Candlestick next = candle(*DateTime::from_unix_utc(base.unix_seconds() + 60 * 1000), "2", "2", "2", "2", 1, "2");
  push_candlestick(series, TradeSession::Intraday, 1, AppendNew{list.back(), next}, PushCandlestickMode::Realtime);
  ASSERT_EQ(series.candlesticks.size(), 500u);
  EXPECT_EQ(series.candlesticks.back(), next);
  // The new candlestick was at index 1000, and 1000 - 501 = 499.
  EXPECT_EQ(series.tails.at(TradeSession::Intraday), (TailCandlestick{next, 499}));
  // Index 500 was the last one removed. A tail left behind would point outside the data it
  // describes, so the session loses its tail altogether.
  EXPECT_FALSE(series.tails.contains(TradeSession::Pre));
  ASSERT_TRUE(series.tails.contains(TradeSession::Overnight));
  // Index 501 is the first kept, and 501 - 501 = 0.
  EXPECT_EQ(series.tails.at(TradeSession::Overnight).index, 0u);
  EXPECT_EQ(series.candlesticks[0].trade_session, TradeSession::Overnight);
}

// ---- which pushes drive which series ----

struct Symbol {
  // Keyed by period in ascending order, which fixes the order of the events when one push moves
  // several series.
  std::map<std::int32_t, CandlestickSeries> series;
  // The view works on this map and not on a copy: the tests read the changes from the map after
  // the update calls.
  SymbolSeries view(std::string_view symbol, SecurityBoard board) {
    return SymbolSeries{symbol, market_of(symbol), board, series};
  }
  // The market comes from the suffix of the symbol. A symbol without a known suffix, such as
  // "BTCUSD", has none, and its pushes then have no calendar to run against.
  static std::optional<Market> market_of(std::string_view symbol) {
    if (symbol.ends_with(".US")) return Market::US;
    if (symbol.ends_with(".HK")) return Market::HK;
    return std::nullopt;
  }
};

TEST(UpdateCandlesticks, QuotesDriveDaySeriesTradesTheOthers) {
  Symbol s;
  const DateTime day = at(kNy, "2025-03-10 00:00:00");
  const DateTime m0 = at(kNy, "2025-03-10 10:00:00");
  s.series[1] = series_of({candle(m0, "10", "10", "10", "10", 1, "10")}, TradeSessions::Intraday);
  s.series[1000] = series_of({candle(day, "10", "10", "10", "10", 1, "10")}, TradeSessions::Intraday);
  s.series[2000] = series_of({}, TradeSessions::Intraday);
  // A full copy taken before the pushes, so that an untouched series can be compared as a whole,
  // tails included.
  const auto before = s.series;

  // A trade moves the minute and the week, never the day.
  auto events = update_candlesticks_on_trade(s.view("AAPL.US", SecurityBoard::USMain), nullptr,
                                             PushCandlestickMode::Realtime, {trade(at(kNy, "2025-03-10 10:00:30"), "11", 1)});
  // The week series was empty, so it gives one event for its new candlestick, and the minute
  // series one for its update.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].symbol, "AAPL.US");
  EXPECT_EQ(events[0].sequence, 0);
  EXPECT_EQ(std::get<PushCandlestick>(events[0].detail).period, 1);
  EXPECT_EQ(std::get<PushCandlestick>(events[1].detail).period, 2000);
  // 2025-03-10 is a Monday, so the week of this trade starts on the trade's own date.
  EXPECT_EQ(std::get<PushCandlestick>(events[1].detail).candlestick.timestamp, at(kNy, "2025-03-10 00:00:00"));
  EXPECT_EQ(s.series[1000], before.at(1000));

  // A quote moves only the day on a non-index board.
  auto minute_before = s.series[1];
  events = update_candlesticks_on_quote(s.view("AAPL.US", SecurityBoard::USMain), nullptr,
                                        PushCandlestickMode::Realtime, quote_at(at(kNy, "2025-03-10 10:00:40"), "12"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<PushCandlestick>(events[0].detail).period, 1000);
  // The last price of 12 becomes the close of the day, which shows that the quote and not the
  // earlier trade at 11 set it.
  EXPECT_EQ(s.series[1000].candlesticks.back().close, dec("12"));
  EXPECT_EQ(s.series[1], minute_before);

  // A quote of another session changes nothing.
  const auto all = s.series;
  // A post-market quote carries the same day figures but must not rebuild the day, which belongs
  // to the Intraday session alone.
  events = update_candlesticks_on_quote(s.view("AAPL.US", SecurityBoard::USMain), nullptr, PushCandlestickMode::Realtime,
                                        quote_at(at(kNy, "2025-03-10 17:00:00"), "13", TradeSession::Post));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(s.series, all);
}

// On the index board the quote takes over the role of the trade: its last price and its amounts
// since the previous push are merged into the minute.
TEST(UpdateCandlesticks, IndexBoardsFollowQuotesOnly) {
  Symbol s;
  const DateTime m0 = at("Asia/Hong_Kong", "2025-03-10 10:00:00");
  s.series[1] = series_of({candle(m0, "10", "10", "10", "10", 1, "10")});
  auto events = update_candlesticks_on_trade(s.view("HSI.HK", SecurityBoard::HKHS), nullptr,
                                             PushCandlestickMode::Realtime,
                                             {trade(at("Asia/Hong_Kong", "2025-03-10 10:00:30"), "11", 1)});
  EXPECT_TRUE(events.empty());
  events = update_candlesticks_on_quote(s.view("HSI.HK", SecurityBoard::HKHS), nullptr, PushCandlestickMode::Realtime,
                                        quote_at(at("Asia/Hong_Kong", "2025-03-10 10:00:40"), "12"));
  ASSERT_EQ(events.size(), 1u);
  const auto& c = std::get<PushCandlestick>(events[0].detail).candlestick;
  EXPECT_EQ(c.close, dec("12"));
  // 1 + 10 = 11. Using the day total of 1000 instead would count the same volume again with each
  // quote.
  EXPECT_EQ(c.volume, 11);  // current_volume added
  // The amount is taken from the quote, 10 + 105 = 115, and not computed as price times volume,
  // which would give 10 + 12 × 10 = 130.
  EXPECT_EQ(c.turnover, dec("115"));
}

// The scope of a series limits what is announced, not what is stored. Pre-market trades still
// update and extend the series, so its contents stay complete while subscribers hear nothing.
TEST(UpdateCandlesticks, IntradaySeriesStaysQuietForOtherSessions) {
  Symbol s;
  s.series[1] = series_of({candle(at(kNy, "2025-03-10 08:00:00"), "9", "9", "9", "9", 1, "9", TradeSession::Pre)},
                          TradeSessions::Intraday);
  const auto events = update_candlesticks_on_trade(s.view("AAPL.US", SecurityBoard::USMain), nullptr,
                                                   PushCandlestickMode::Realtime,
                                                   {trade(at(kNy, "2025-03-10 08:00:30"), "9.5", 1, TradeSession::Pre),
                                                    trade(at(kNy, "2025-03-10 08:01:30"), "9.6", 1, TradeSession::Pre)});
  EXPECT_TRUE(events.empty());
  // The trade at 08:00:30 updates the existing minute and the one at 08:01:30 opens the next, so
  // both kinds of action pass through without an event.
  ASSERT_EQ(s.series[1].candlesticks.size(), 2u);
  EXPECT_EQ(s.series[1].candlesticks[0].close, dec("9.5"));
  EXPECT_EQ(s.series[1].candlesticks[1].close, dec("9.6"));
}

// The same instant, 14:00 local time, is tried three ways. The half-day set moves the end of
// Intraday to 13:00 and the start of Post with it, so the set decides which session label is
// accepted.
TEST(UpdateCandlesticks, HalfDaysChooseTheShortCalendar) {
  Symbol s;
  s.series[1] = series_of({}, TradeSessions::All);
  const DateTime t = at(kNy, "2025-11-28 14:00:00");
  const HalfTradeDays half{ymd(2025, 11, 28)};
  auto events = update_candlesticks_on_trade(s.view("AAPL.US", SecurityBoard::USMain), &half,
                                             PushCandlestickMode::Realtime, {trade(t, "10", 1, TradeSession::Intraday)});
  EXPECT_TRUE(events.empty());  // after the half day's close
  events = update_candlesticks_on_trade(s.view("AAPL.US", SecurityBoard::USMain), &half, PushCandlestickMode::Realtime,
                                        {trade(t, "10", 1, TradeSession::Post)});
  EXPECT_EQ(events.size(), 1u);  // the half day's post-market
  // A null pointer means that no half days are known, so 14:00 is again inside Intraday. There is
  // one event and not two, since no earlier Intraday candlestick has to be confirmed.
  events = update_candlesticks_on_trade(s.view("AAPL.US", SecurityBoard::USMain), nullptr,
                                        PushCandlestickMode::Realtime, {trade(t, "10", 1, TradeSession::Intraday)});
  EXPECT_EQ(events.size(), 1u);  // a normal day
}

// Missing context is an ordinary outcome: without a market or without series the update returns no
// events and does not fail.
TEST(UpdateCandlesticks, NothingWithoutMarketCalendarOrSeries) {
  Symbol s;
  s.series[1] = series_of({});
  const Trade t = trade(at(kNy, "2025-03-10 10:00:30"), "11", 1);
  EXPECT_TRUE(update_candlesticks_on_trade(s.view("BTCUSD", SecurityBoard::USMain), nullptr,
                                           PushCandlestickMode::Realtime, {t})
                  .empty());
  Symbol none;
  EXPECT_TRUE(update_candlesticks_on_trade(none.view("AAPL.US", SecurityBoard::USMain), nullptr,
                                           PushCandlestickMode::Realtime, {t})
                  .empty());
}

// ---- property: over random push sequences the tails stay true and the series bounded ----

void check_series(const CandlestickSeries& s, const std::string& where) {
  // The fatal checks return from this helper only, not from the calling test, so the caller has to
  // ask for a fatal failure itself.
  ASSERT_LE(s.candlesticks.size(), kMaxSeriesLength) << where;
  for (const auto& [session, tail] : s.tails) {
    // Checked first, because the next line uses the index to read the list.
    ASSERT_LT(tail.index, s.candlesticks.size()) << where;
    // The two copies must match in full; a tail whose index was not shifted after an insert or a
    // trim fails here.
    ASSERT_EQ(s.candlesticks[tail.index], tail.candlestick) << where << " session " << debug_name(session);
    ASSERT_EQ(tail.candlestick.trade_session, session) << where;
  }
  // The loop above proves that each tail points at a real entry; this one proves the reverse, that
  // no entry lacks a tail or lies behind it. Both are needed for the tail to be the newest of its
  // session.
  for (std::size_t i = 0; i < s.candlesticks.size(); ++i) {
    const auto& c = s.candlesticks[i];
    auto it = s.tails.find(c.trade_session);
    // Has to be fatal, since the iterator is dereferenced from the next line on.
    ASSERT_NE(it, s.tails.end()) << where << " index " << i << " has no tail for its session";
    ASSERT_LE(i, it->second.index) << where << " index " << i << " lies after its session's tail";
    ASSERT_LE(c.timestamp, it->second.candlestick.timestamp) << where;
    ASSERT_LE(c.low, c.high) << where;
  }
}

// Feeds long random sequences through the public update calls and checks the structure after each
// step, not particular prices. It reaches mixtures of sessions, gaps and stale pushes that the
// fixed cases above do not combine.
TEST(CandlestickProperty, TailsAndTrimHoldOverRandomPushes) {
  const auto& us = *market_sessions_for(Market::US, SecurityBoard::USMain);
  const auto* zone = market_time_zone(us);
  ASSERT_NE(zone, nullptr);
  const std::int64_t day0 = at(kNy, "2025-03-03 00:00:00").unix_seconds();
  // Fixed seeds make a failing run repeatable with the same standard library, and the seed is part
  // of the failure text.
  for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    std::mt19937 rng(seed);
    Symbol s;
    // The periods cover both sources of updates: trades drive the minute and week series, quotes
    // the day. All start empty, so the first push of each session is covered too.
    for (std::int32_t period : {1, 5, 60, 1000, 2000}) s.series[period] = series_of({}, TradeSessions::All);
    std::int64_t clock = day0;
    std::size_t trimmed_at_least_once = 0;
    for (int step = 0; step < 6000; ++step) {
      // Time mostly moves forward by up to two minutes; now and then a stale or far-off push.
      const int jump = std::uniform_int_distribution<int>(0, 99)(rng);
      std::int64_t t = clock;
      if (jump < 90) {
        clock += std::uniform_int_distribution<int>(0, 120)(rng);
        t = clock;
      } else if (jump < 97) {
        // About 7 in 100 pushes go back by up to two hours. The clock itself is not moved, so time
        // continues from where it was.
        t = clock - std::uniform_int_distribution<int>(0, 7200)(rng);
      } else {
        // The remaining 3 in 100 jump ahead by 1 to 20 hours, which crosses sessions and dates.
        clock += std::uniform_int_distribution<int>(3600, 20 * 3600)(rng);
        t = clock;
      }
      const auto when = *DateTime::from_unix_utc(t);
      const auto local = *to_market_offset_datetime(when, *zone);
      // Seconds since local midnight, used to pick the session by the clock: 9 × 3600 + 1800 =
      // 34200 is 09:30.
      const std::int64_t sod = local.local_seconds_of_day();
      // The session that the exchange would report at that time (sometimes a wrong one).
      TradeSession session = sod < 4 * 3600 || sod >= 20 * 3600 ? TradeSession::Overnight
                             : sod < 9 * 3600 + 1800         ? TradeSession::Pre
                             : sod < 16 * 3600               ? TradeSession::Intraday
                                                             : TradeSession::Post;
      // One step in twenty draws the session at random, so pushes whose label does not fit their
      // time also occur. The range 0 to 3 is cast straight to the enum and relies on its four
      // sessions having those values.
      if (std::uniform_int_distribution<int>(0, 19)(rng) == 0)
        session = static_cast<TradeSession>(std::uniform_int_distribution<int>(0, 3)(rng));
      static const char* kTypes[] = {"", "", "", "I", "C", "Z"};
      // The empty text and "0" are included so that trades without a usable price also meet empty
      // series and new periods.
      static const char* kPrices[] = {"10.01", "9.99", "10.5", "", "0", "11.25", "8.75"};
      std::vector<Trade> trades;
      const int n = std::uniform_int_distribution<int>(1, 3)(rng);
      for (int i = 0; i < n; ++i)
        trades.push_back(trade(when, kPrices[std::uniform_int_distribution<int>(0, 6)(rng)],
                               std::uniform_int_distribution<int>(0, 500)(rng), session,
                               kTypes[std::uniform_int_distribution<int>(0, 5)(rng)]));
      // This half day lies four days after the starting date, so a sequence can cross from the
      // normal calendar to the short one and back.
      const HalfTradeDays half{ymd(2025, 3, 7)};
      update_candlesticks_on_trade(s.view("AAPL.US", SecurityBoard::USMain), &half, PushCandlestickMode::Realtime,
                                   trades);
      // Holds for 25 of the 100 values of the draw, so about every fourth step also sends a quote,
      // after the trades and with the same time and session. It uses the other mode, which changes
      // the events but must not change the stored series.
      if (jump % 4 == 0)
        update_candlesticks_on_quote(s.view("AAPL.US", SecurityBoard::USMain), &half, PushCandlestickMode::Confirmed,
                                     quote_at(when, kPrices[step % 7], session));
      for (const auto& [period, series] : s.series) {
        check_series(series, "seed " + std::to_string(seed) + " step " + std::to_string(step) + " period " +
                                 std::to_string(period));
        if (series.candlesticks.size() == kTrimmedSeriesLength) ++trimmed_at_least_once;
      }
      // Needed because a fatal failure inside check_series ends only that helper. Without it
      // thousands of further steps would repeat the same failure.
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_GT(trimmed_at_least_once, 0u) << "seed " << seed << ": the sequence never reached the trim";
  }
}

}  // namespace
}  // namespace kestrova::openapi
