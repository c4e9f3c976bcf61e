/*
 * Works out the US market calendar by rule instead of from a table, and from it the market clock
 * of any given moment. The holiday rules decide whether a date is a trading day, that and the date
 * decide the closing hour, and these give the session bounds among which market_clock places the
 * moment. Days are counted on calendar dates and turned into instants only by new_york_instant, so
 * a day of 23 or 25 hours does not shift a session.
 */
#include "ibkr/market_calendar.h"

#include <algorithm>
#include <cstdio>

#include <date/tz.h>

namespace kestrova::ibkr {
namespace {

using date::days;
using date::local_days;
using date::sys_days;
using std::chrono::hours;
using std::chrono::minutes;

const date::time_zone* new_york() {
  // The lookup runs once. The time zone database owns the zone, so the pointer must not be
  // deleted.
  static const date::time_zone* zone = date::locate_zone("America/New_York");
  return zone;
}

// Counting through sys_days carries over month and year ends: 31 December plus 1 is 1 January.
Date add_days(const Date& day, int count) { return Date{sys_days(day) + days{count}}; }

// Half-open session bounds of one New York date, as instants.
struct DayBounds {
  Moment overnight_end;   // 03:50
  Moment pre_open;        // 04:00
  Moment regular_open;    // 09:30
  Moment regular_close;   // 16:00, or 13:00 on an early-close day
  Moment after_hours_end;  // 20:00, also the start of the overnight session
};

Moment new_york_instant(const Date& day, int hour, int minute) {
  // The clocks change between 01:00 and 03:00, so each of these wall times exists exactly once.
  const auto wall = local_days(day) + hours(hour) + minutes(minute);
  return std::chrono::time_point_cast<Moment::duration>(new_york()->to_sys(wall, date::choose::earliest));
}

DayBounds bounds_of(const Date& day) {
  return DayBounds{new_york_instant(day, 3, 50), new_york_instant(day, 4, 0), new_york_instant(day, 9, 30),
                   new_york_instant(day, us_market_close_hour(day), 0), new_york_instant(day, 20, 0)};
}

}  // namespace

// Moves a Saturday holiday to Friday and a Sunday one to Monday: 4 July 2026, a Saturday, is
// observed on 3 July. For 1 January the Friday would lie in the year before, a case
// us_market_holidays excludes.
Date observed_holiday(int year, unsigned month, unsigned day) {
  const Date date{date::year(year), date::month(month), date::day(day)};
  const date::weekday weekday{sys_days(date)};
  if (weekday == date::Saturday) return add_days(date, -1);
  if (weekday == date::Sunday) return add_days(date, 1);
  return date;
}

// `n` counts from 1. The third Monday of January 2024, a month that begins on a Monday, is the
// 15th.
Date nth_weekday_of_month(int year, unsigned month, date::weekday weekday, unsigned n) {
  return Date{sys_days(date::year_month_weekday{date::year(year), date::month(month), weekday[n]})};
}

Date easter_sunday(int year) {
  // The anonymous Gregorian computus; every division truncates.
  const int a = year % 19;
  const int b = year / 100;
  const int c = year % 100;
  const int d = b / 4;
  const int e = b % 4;
  const int f = (b + 8) / 25;
  const int g = (b - f + 1) / 3;
  const int h = (19 * a + b - d - g + 15) % 30;
  const int i = c / 4;
  const int k = c % 4;
  // The 32 keeps the dividend from going negative, as h is at most 29 and k at most 3. For 2024, a
  // = 10, h = 4, l = 5 and m = 0, so the sum below is 123, which gives month 3 and day 30 + 1: 31
  // March.
  const int l = (32 + 2 * e + 2 * i - h - k) % 7;
  const int m = (a + 11 * h + 22 * l) / 451;
  const int month = (h + l - 7 * m + 114) / 31;
  const int day = ((h + l - 7 * m + 114) % 31) + 1;
  return Date{date::year(year), date::month(static_cast<unsigned>(month)), date::day(static_cast<unsigned>(day))};
}

std::vector<Date> us_market_holidays(int year) {
  std::vector<Date> holidays;
  // The list follows the order of the rules, not of the dates, because 19 June comes last. It
  // suits a linear search but not a binary one.
  holidays.reserve(10);
  const Date new_year{date::year(year), date::January, date::day(1)};
  // A Saturday New Year's Day is not observed: the Friday before is the year's last trading day.
  if (date::weekday{sys_days(new_year)} != date::Saturday) holidays.push_back(observed_holiday(year, 1, 1));
  holidays.push_back(nth_weekday_of_month(year, 1, date::Monday, 3));
  holidays.push_back(nth_weekday_of_month(year, 2, date::Monday, 3));
  // Good Friday, which moves with Easter: 29 March in 2024.
  holidays.push_back(add_days(easter_sunday(year), -2));
  holidays.push_back(Date{sys_days(date::year_month_weekday_last{date::year(year), date::May, date::Monday[date::last]})});
  holidays.push_back(observed_holiday(year, 7, 4));
  holidays.push_back(nth_weekday_of_month(year, 9, date::Monday, 1));
  holidays.push_back(nth_weekday_of_month(year, 11, date::Thursday, 4));
  holidays.push_back(observed_holiday(year, 12, 25));
  if (year >= 2022) holidays.push_back(observed_holiday(year, 6, 19));
  return holidays;
}

bool is_us_trading_day(const Date& day) {
  const date::weekday weekday{sys_days(day)};
  if (weekday == date::Saturday || weekday == date::Sunday) return false;
  // One year's list is enough, because no observed date falls outside its own year once a Saturday
  // New Year's Day is left out.
  const auto holidays = us_market_holidays(static_cast<int>(day.year()));
  return std::find(holidays.begin(), holidays.end(), day) == holidays.end();
}

// Also answers 16 for days without trading, so callers must test is_us_trading_day themselves when
// it matters.
int us_market_close_hour(const Date& day) {
  const int year = static_cast<int>(day.year());
  if (day == add_days(nth_weekday_of_month(year, 11, date::Thursday, 4), 1)) return 13;
  // The eve is a full holiday when Christmas falls on a Saturday, as in 2021, hence the trading
  // day test; the same holds for 3 July below.
  if (day.month() == date::December && day.day() == date::day(24) && is_us_trading_day(day)) return 13;
  if (day.month() == date::July && day.day() == date::day(3) && is_us_trading_day(day)) return 13;
  return 16;
}

Date next_us_trading_day(const Date& day) {
  // The search starts on the following day, so a trading day never returns itself: an ordinary
  // Friday gives Monday.
  Date next = add_days(day, 1);
  while (!is_us_trading_day(next)) next = add_days(next, 1);
  return next;
}

char us_market_day_kind(const Date& day) {
  // 'H' covers weekends as well as holidays. It must be ruled out first, because the closing hour
  // alone cannot tell a closed day from a full one.
  if (!is_us_trading_day(day)) return 'H';
  return us_market_close_hour(day) == 13 ? 'E' : 'T';
}

// Places the moment in one of today's sessions if it can, then tries the overnight session that
// begins tonight, and otherwise reports the market as closed. The next regular open and close are
// worked out separately at the end.
records::MarketClock market_clock(Moment now) {
  const auto local = new_york()->to_local(now);
  // The date is New York's and not UTC's: 02:00 UTC still belongs to the previous evening there.
  const Date today{date::floor<days>(local)};
  const bool trading = is_us_trading_day(today);
  const DayBounds b = bounds_of(today);

  records::MarketClock clock;
  clock.market = "US";
  clock.serverTime = now;
  clock.session = records::TradingSession::Closed;
  Date trading_date = today;
  // False means that none of today's sessions holds the moment: a day without trading, the gap
  // from 03:50 to 04:00, or 20:00 and later.
  bool placed = false;
  if (trading) {
    placed = true;
    if (now < b.overnight_end) {
      clock.session = records::TradingSession::Overnight;
      // This session began the evening before, which need not be a trading day: Monday's opens on
      // Sunday at 20:00.
      clock.sessionOpen = new_york_instant(add_days(today, -1), 20, 0);
      clock.sessionClose = b.overnight_end;
    } else if (now < b.pre_open) {
      placed = false;
    } else if (now < b.regular_open) {
      clock.session = records::TradingSession::PreMarket;
      clock.sessionOpen = b.pre_open;
      clock.sessionClose = b.regular_open;
    } else if (now < b.regular_close) {
      clock.session = records::TradingSession::Regular;
      clock.sessionOpen = b.regular_open;
      clock.sessionClose = b.regular_close;
    } else if (now < b.after_hours_end) {
      clock.session = records::TradingSession::AfterHours;
      clock.sessionOpen = b.regular_close;
      clock.sessionClose = b.after_hours_end;
    } else {
      placed = false;
    }
  }
  if (!placed) {
    const Date tomorrow = add_days(today, 1);
    // The evening session counts for tomorrow, so tomorrow decides whether it exists, and its date
    // becomes the trading date. Sunday evening qualifies before an ordinary Monday; Friday evening
    // does not. The gap before 04:00 fails the first condition and ends as closed.
    if (now >= b.after_hours_end && is_us_trading_day(tomorrow)) {
      clock.session = records::TradingSession::Overnight;
      clock.sessionOpen = b.after_hours_end;
      clock.sessionClose = new_york_instant(tomorrow, 3, 50);
      trading_date = tomorrow;
    } else {
      clock.session = records::TradingSession::Closed;
      clock.sessionOpen.reset();
      clock.sessionClose.reset();
    }
  }
  clock.isOpen = clock.session == records::TradingSession::Regular;
  clock.tradingDate = format_date(trading_date);

  if (clock.isOpen) {
    // During regular hours the next open is already that of a later day, while the next close is
    // still today's.
    clock.nextOpen = new_york_instant(next_us_trading_day(today), 9, 30);
    clock.nextClose = b.regular_close;
  } else if (trading && now < b.regular_close) {
    clock.nextOpen = b.regular_open;
    clock.nextClose = b.regular_close;
  } else {
    // After the close, or on a day without trading, both times come from the next trading day:
    // Friday at 17:00 gives Monday 09:30, with that day's own closing hour.
    const Date next = next_us_trading_day(today);
    clock.nextOpen = new_york_instant(next, 9, 30);
    clock.nextClose = new_york_instant(next, us_market_close_hour(next), 0);
  }
  return clock;
}

std::string format_rfc3339_utc(Moment moment) {
  // A moment in nanoseconds spans the years 1677 to 2262, so it can always be written.
  return records::format_instant(moment);
}

std::string format_date(const Date& day) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return buffer;
}

bool parse_date(const std::string& text, Date& day) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  // Checking the digits first means that std::stoi cannot throw and that signs or spaces are
  // refused.
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (text[i] < '0' || text[i] > '9') return false;
  const int year = std::stoi(text.substr(0, 4));
  const unsigned month = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
  const unsigned dom = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
  const Date parsed{date::year(year), date::month(month), date::day(dom)};
  // Refuses dates of the right shape that do not exist, such as 2023-02-29. `day` is written only
  // after this test, so a failed parse leaves the caller's value as it was.
  if (!parsed.ok()) return false;
  day = parsed;
  return true;
}

}  // namespace kestrova::ibkr
