/*
 * Tests the U.S. market calendar, the market clock built on its rules, and the text forms of
 * moments and dates. The calendar tests work on New York dates: holidays, early closes and the
 * next trading day. The clock tests pass UTC instants and compare session, bounds and next regular
 * session as RFC 3339 text, so they also rely on the formatter that later tests check by itself.
 * Everything is computed from the arguments, with no clock read and no state shared between the
 * tests.
 */
#include "ibkr/market_calendar.h"
#include "ibkr/rfc3339.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::ibkr {
namespace {

using namespace std::chrono;
using records::TradingSession;

Date d(int y, unsigned m, unsigned day) { return Date{date::year(y), date::month(m), date::day(day)}; }

// The arguments are UTC, not New York time, so a row for a New York evening often has the next
// day's date here.
Moment utc(int y, unsigned m, unsigned day, int h, int min, int s = 0, long long nanos = 0) {
  return Moment(date::sys_days(d(y, m, day))) + hours(h) + minutes(min) + seconds(s) + nanoseconds(nanos);
}

TEST(MarketCalendar, HolidaysOfAYearInOrder) {
  // The comparison includes the order of the list, which is not fully by date: Juneteenth comes
  // last, after Christmas. Independence Day 2026 is a Saturday and appears as Friday 3 July.
  const std::vector<Date> expected2026 = {d(2026, 1, 1),  d(2026, 1, 19), d(2026, 2, 16), d(2026, 4, 3), d(2026, 5, 25),
                                          d(2026, 7, 3),  d(2026, 9, 7),  d(2026, 11, 26), d(2026, 12, 25), d(2026, 6, 19)};
  EXPECT_EQ(us_market_holidays(2026), expected2026);
  // Juneteenth only from 2022; New Year's Day on a Saturday is not observed at all.
  EXPECT_EQ(us_market_holidays(2021).size(), 9u);
  // Nine again as in 2021, but for another reason: Juneteenth is added and New Year's Day, a
  // Saturday, is left out. The list therefore starts with the third Monday of January. In 2023 New
  // Year's Day is a Sunday, observed on the Monday, which makes ten.
  EXPECT_EQ(us_market_holidays(2022).size(), 9u);
  EXPECT_EQ(us_market_holidays(2022).front(), d(2022, 1, 17));
  EXPECT_EQ(us_market_holidays(2023).size(), 10u);
}

TEST(MarketCalendar, Days) {
  struct Row {
    Date day;
    bool trading;
    // The hour in New York. It is 16 for holidays and weekends too, so it says nothing about
    // whether the exchange opens; that takes the trading flag.
    int close_hour;
  };
  const std::vector<Row> rows = {
      // New Year's Day on a Saturday: the exchange trades on Friday 31 December.
      {d(2021, 12, 31), true, 16},
      {d(2027, 12, 31), true, 16},
      {d(2010, 12, 31), true, 16},
      {d(2027, 12, 24), false, 16},  // Christmas on a Saturday, observed on the Friday
      {d(2022, 6, 20), false, 16},   // Juneteenth on a Sunday
      {d(2021, 6, 18), true, 16},    // no Juneteenth before 2022
      {d(2019, 6, 19), true, 16},
      {d(2024, 3, 29), false, 16},   // Good Fridays
      {d(2025, 4, 18), false, 16},
      {d(2026, 4, 3), false, 16},
      {d(2027, 3, 26), false, 16},
      {d(2026, 11, 27), true, 13},   // the day after Thanksgiving
      {d(2026, 12, 24), true, 13},
      {d(2024, 7, 3), true, 13},
      {d(2023, 7, 3), true, 13},     // a Monday 3 July closes early too
      {d(2017, 7, 3), true, 13},
      {d(2026, 7, 3), false, 16},    // Independence Day on a Saturday, observed on the Friday
      {d(2026, 3, 7), false, 16},    // Saturday
      {d(2026, 3, 8), false, 16},    // Sunday
      {d(2026, 3, 9), true, 16},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_us_trading_day(row.day), row.trading) << format_date(row.day);
    EXPECT_EQ(us_market_close_hour(row.day), row.close_hour) << format_date(row.day);
  }
  // One letter joins both answers: E for a trading day that closes early, H for a holiday and T
  // for a full trading day.
  EXPECT_EQ(us_market_day_kind(d(2026, 11, 27)), 'E');
  EXPECT_EQ(us_market_day_kind(d(2026, 11, 26)), 'H');
  EXPECT_EQ(us_market_day_kind(d(2026, 11, 25)), 'T');
}

// The search starts on the day after the given one and passes over weekends and holidays alike.
// From Thursday 2 April 2026 it skips Good Friday and the weekend and lands on the 6th; from 23
// December 2027 it skips the observed Christmas on the 24th and lands on the 27th.
TEST(MarketCalendar, NextTradingDay) {
  EXPECT_EQ(next_us_trading_day(d(2026, 3, 6)), d(2026, 3, 9));    // Friday → Monday
  EXPECT_EQ(next_us_trading_day(d(2026, 4, 2)), d(2026, 4, 6));    // Thursday before Good Friday
  EXPECT_EQ(next_us_trading_day(d(2026, 3, 9)), d(2026, 3, 10));   // never the day itself
  EXPECT_EQ(next_us_trading_day(d(2027, 12, 30)), d(2027, 12, 31));
  EXPECT_EQ(next_us_trading_day(d(2027, 12, 23)), d(2027, 12, 27));
}

TEST(MarketCalendar, ComputedRulesHoldForDistantYears) {
  // The three years include both ends of the range in which Easter can fall, 22 March in 1818 and
  // 25 April in 2038, where a slip in the calculation would show first.
  EXPECT_EQ(easter_sunday(2000), d(2000, 4, 23));
  EXPECT_EQ(easter_sunday(2038), d(2038, 4, 25));
  EXPECT_EQ(easter_sunday(1818), d(1818, 3, 22));
  // 4 July 2021 is a Sunday, so the holiday moves forward to Monday; a Saturday moves back to
  // Friday.
  EXPECT_EQ(observed_holiday(2021, 7, 4), d(2021, 7, 5));
  // November 2026 has its first Thursday on the 5th, and three weeks later is the 26th.
  EXPECT_EQ(nth_weekday_of_month(2026, 11, date::Thursday, 4), d(2026, 11, 26));
  EXPECT_EQ(nth_weekday_of_month(2026, 9, date::Monday, 1), d(2026, 9, 7));
}

// One instant and the clock expected for it. The bounds are UTC text, while trading_date is a New
// York date that moves ahead when an overnight session opens: Monday 9 March at 20:00 already
// counts as the 10th. On the evening before Good Friday no session opens, and the date stays the
// 2nd.
struct ClockRow {
  const char* what;
  Moment now;
  TradingSession session;
  const char* trading_date;
  const char* open;  // "" while closed
  const char* close;
  // The next regular open after the instant, even while a regular session is running; extended
  // sessions do not count.
  const char* next_open;
  // During a regular session this is the close of that same session, so it comes before next_open.
  // At other times both belong to the same coming day.
  const char* next_close;
};

// A bound belongs to the session that starts there: 09:30 is Regular and 16:00 is AfterHours.
// Overnight runs from 20:00 to 03:50 and opens only if the following day trades, so Sunday evening
// has one and Friday evening does not. Between 03:50 and 04:00 the market is closed. The same New
// York hour shifts in UTC with the season, 20:00 being 00:00Z in daylight time and 01:00Z in
// standard time.
TEST(MarketClock, SessionsBoundsAndNextRegularSession) {
  // 2026: daylight time from Sunday 8 March, standard time again from Sunday 1 November.
  const std::vector<ClockRow> rows = {
      {"Friday 21:00 EST before a weekend", utc(2026, 3, 7, 2, 0), TradingSession::Closed, "2026-03-06", "", "",
       "2026-03-09T13:30:00Z", "2026-03-09T20:00:00Z"},
      {"Saturday noon", utc(2026, 3, 7, 17, 0), TradingSession::Closed, "2026-03-07", "", "", "2026-03-09T13:30:00Z",
       "2026-03-09T20:00:00Z"},
      {"Sunday 20:00 EDT on the first daylight day", utc(2026, 3, 9, 0, 0), TradingSession::Overnight, "2026-03-09",
       "2026-03-09T00:00:00Z", "2026-03-09T07:50:00Z", "2026-03-09T13:30:00Z", "2026-03-09T20:00:00Z"},
      {"Sunday 19:59:59 EDT", utc(2026, 3, 8, 23, 59, 59), TradingSession::Closed, "2026-03-08", "", "",
       "2026-03-09T13:30:00Z", "2026-03-09T20:00:00Z"},
      {"Monday 03:49:59 EDT", utc(2026, 3, 9, 7, 49, 59), TradingSession::Overnight, "2026-03-09",
       "2026-03-09T00:00:00Z", "2026-03-09T07:50:00Z", "2026-03-09T13:30:00Z", "2026-03-09T20:00:00Z"},
      {"Monday 03:50 exactly", utc(2026, 3, 9, 7, 50), TradingSession::Closed, "2026-03-09", "", "",
       "2026-03-09T13:30:00Z", "2026-03-09T20:00:00Z"},
      {"Monday 04:00 exactly", utc(2026, 3, 9, 8, 0), TradingSession::PreMarket, "2026-03-09", "2026-03-09T08:00:00Z",
       "2026-03-09T13:30:00Z", "2026-03-09T13:30:00Z", "2026-03-09T20:00:00Z"},
      {"Monday 09:30 exactly", utc(2026, 3, 9, 13, 30), TradingSession::Regular, "2026-03-09", "2026-03-09T13:30:00Z",
       "2026-03-09T20:00:00Z", "2026-03-10T13:30:00Z", "2026-03-09T20:00:00Z"},
      {"Monday 15:59:59.999", utc(2026, 3, 9, 19, 59, 59, 999000000), TradingSession::Regular, "2026-03-09",
       "2026-03-09T13:30:00Z", "2026-03-09T20:00:00Z", "2026-03-10T13:30:00Z", "2026-03-09T20:00:00Z"},
      {"Monday 16:00 exactly", utc(2026, 3, 9, 20, 0), TradingSession::AfterHours, "2026-03-09", "2026-03-09T20:00:00Z",
       "2026-03-10T00:00:00Z", "2026-03-10T13:30:00Z", "2026-03-10T20:00:00Z"},
      {"Monday 20:00 exactly", utc(2026, 3, 10, 0, 0), TradingSession::Overnight, "2026-03-10", "2026-03-10T00:00:00Z",
       "2026-03-10T07:50:00Z", "2026-03-10T13:30:00Z", "2026-03-10T20:00:00Z"},
      {"Sunday 20:00 EST on the first standard day", utc(2026, 11, 2, 1, 0), TradingSession::Overnight, "2026-11-02",
       "2026-11-02T01:00:00Z", "2026-11-02T08:50:00Z", "2026-11-02T14:30:00Z", "2026-11-02T21:00:00Z"},
      {"Day after Thanksgiving 12:59", utc(2026, 11, 27, 17, 59), TradingSession::Regular, "2026-11-27",
       "2026-11-27T14:30:00Z", "2026-11-27T18:00:00Z", "2026-11-30T14:30:00Z", "2026-11-27T18:00:00Z"},
      {"Day after Thanksgiving 13:00", utc(2026, 11, 27, 18, 0), TradingSession::AfterHours, "2026-11-27",
       "2026-11-27T18:00:00Z", "2026-11-28T01:00:00Z", "2026-11-30T14:30:00Z", "2026-11-30T21:00:00Z"},
      {"Thanksgiving 10:00", utc(2026, 11, 26, 15, 0), TradingSession::Closed, "2026-11-26", "", "",
       "2026-11-27T14:30:00Z", "2026-11-27T18:00:00Z"},
      {"Thanksgiving 20:00: overnight into an early-close day", utc(2026, 11, 27, 1, 0), TradingSession::Overnight,
       "2026-11-27", "2026-11-27T01:00:00Z", "2026-11-27T08:50:00Z", "2026-11-27T14:30:00Z", "2026-11-27T18:00:00Z"},
      {"Thursday before Good Friday 16:30", utc(2026, 4, 2, 20, 30), TradingSession::AfterHours, "2026-04-02",
       "2026-04-02T20:00:00Z", "2026-04-03T00:00:00Z", "2026-04-06T13:30:00Z", "2026-04-06T20:00:00Z"},
      {"Thursday before Good Friday 20:00", utc(2026, 4, 3, 0, 0), TradingSession::Closed, "2026-04-02", "", "",
       "2026-04-06T13:30:00Z", "2026-04-06T20:00:00Z"},
      {"Friday 31 December 2027 10:00 trades", utc(2027, 12, 31, 15, 0), TradingSession::Regular, "2027-12-31",
       "2027-12-31T14:30:00Z", "2027-12-31T21:00:00Z", "2028-01-03T14:30:00Z", "2027-12-31T21:00:00Z"},
      {"Monday 3 July 2023 12:00 closes at 13:00", utc(2023, 7, 3, 16, 0), TradingSession::Regular, "2023-07-03",
       "2023-07-03T13:30:00Z", "2023-07-03T17:00:00Z", "2023-07-05T13:30:00Z", "2023-07-03T17:00:00Z"},
      {"Holiday Monday 20:00: overnight opens on the holiday", utc(2026, 1, 20, 1, 0), TradingSession::Overnight,
       "2026-01-20", "2026-01-20T01:00:00Z", "2026-01-20T08:50:00Z", "2026-01-20T14:30:00Z", "2026-01-20T21:00:00Z"},
  };
  for (const auto& row : rows) {
    const records::MarketClock clock = market_clock(row.now);
    SCOPED_TRACE(row.what);
    EXPECT_EQ(clock.market, "US");
    EXPECT_EQ(clock.session, row.session);
    // Open means the regular session alone; the clock reports false in the pre-market, after-hours
    // and overnight sessions.
    EXPECT_EQ(clock.isOpen, row.session == TradingSession::Regular);
    EXPECT_EQ(clock.tradingDate, row.trading_date);
    EXPECT_EQ(clock.serverTime, row.now);
    // A closed market has no session bounds, and the missing values compare as empty text. The
    // next open and close below are present in every session.
    EXPECT_EQ(clock.sessionOpen ? format_rfc3339_utc(*clock.sessionOpen) : "", row.open);
    EXPECT_EQ(clock.sessionClose ? format_rfc3339_utc(*clock.sessionClose) : "", row.close);
    EXPECT_EQ(format_rfc3339_utc(clock.nextOpen), row.next_open);
    EXPECT_EQ(format_rfc3339_utc(clock.nextClose), row.next_close);
  }
}

TEST(MarketClock, AnInstantIsTheSameWhateverOffsetItWasGivenIn) {
  // 2026-03-09T22:30:00+08:00 and 2026-03-09T14:30:00Z are one instant.
  const Moment given_in_shanghai = Moment(date::sys_days(d(2026, 3, 9))) + hours(22) + minutes(30) - hours(8);
  // The moment keeps no offset: 22:30 less eight hours is 14:30 UTC, which is 10:30 in New York.
  const auto a = market_clock(given_in_shanghai);
  const auto b = market_clock(utc(2026, 3, 9, 14, 30));
  EXPECT_EQ(a.session, b.session);
  EXPECT_EQ(format_rfc3339_utc(a.serverTime), "2026-03-09T14:30:00Z");
}

// The fraction is written without trailing zeros and left out when it is zero, so 250000000
// nanoseconds give .25, while a single nanosecond needs all nine digits.
TEST(Rfc3339, FractionsAndTheExtremes) {
  EXPECT_EQ(format_rfc3339_utc(utc(2026, 3, 2, 14, 30)), "2026-03-02T14:30:00Z");
  EXPECT_EQ(format_rfc3339_utc(utc(2026, 3, 2, 14, 30, 0, 250000000)), "2026-03-02T14:30:00.25Z");
  EXPECT_EQ(format_rfc3339_utc(utc(2026, 3, 2, 14, 30, 0, 1)), "2026-03-02T14:30:00.000000001Z");
  // Far moments of the instant type still have four-digit years.
  EXPECT_EQ(format_rfc3339_utc(Moment::max()).substr(0, 5), "2262-");
  EXPECT_EQ(format_rfc3339_utc(utc(1700, 1, 1, 0, 0)), "1700-01-01T00:00:00Z");
}

// Records written with a fraction of three or six digits, as the host wrote them before, read as the
// same moments as the one form now written.
TEST(Rfc3339, TheOneFormAndTheEarlierFormsReadAlike) {
  const Moment quarter = utc(2026, 3, 2, 14, 30, 0, 250000000);
  for (const char* text : {"2026-03-02T14:30:00.25Z", "2026-03-02T14:30:00.250Z", "2026-03-02T14:30:00.250000Z",
                           "2026-03-02T14:30:00.250000000Z"})
    EXPECT_EQ(parse_rfc3339(text), std::optional<Moment>(quarter)) << text;
  // Writing and reading back must lose nothing. Ten million nanoseconds are .01, where the leading
  // zero has to survive, and 59.999999999 seconds must not round up into the next minute.
  for (const Moment moment : {quarter, utc(2026, 3, 2, 14, 30), utc(2026, 3, 2, 14, 30, 0, 10000000),
                              utc(2026, 3, 2, 14, 30, 59, 999999999), utc(1970, 1, 1, 0, 0, 0, 1000)})
    EXPECT_EQ(parse_rfc3339(format_rfc3339_utc(moment)), std::optional<Moment>(moment)) << format_rfc3339_utc(moment);
}

// 29 February exists in 2028 but not in 2027, so the parser checks the day against its month and
// year. The form is strict as well: a one-digit month, missing dashes, letters and empty text are
// refused.
TEST(Dates, ParseAndFormat) {
  Date day;
  ASSERT_TRUE(parse_date("2028-02-29", day));
  EXPECT_EQ(format_date(day), "2028-02-29");
  for (const char* bad : {"2027-02-29", "2027-2-01", "20270201", "2027-13-01", "abcd-01-01", ""})
    EXPECT_FALSE(parse_date(bad, day)) << bad;
}

}  // namespace
}  // namespace kestrova::ibkr
