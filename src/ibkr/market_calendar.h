#pragma once
// The US equity market calendar and market clock, computed by rule from the year (no table of
// dates, no network source), and the one text form of moments in the IBKR records.
//
// The exchange's own practice, which the page's calendar follows too: New Year's Day on a Saturday
// is not observed (Friday 31 December trades), and every trading 3 July closes at 13:00, Mondays
// included.
#include <string>
#include <vector>

#include <date/date.h>

#include "app/records/json_write.h"
#include "app/records/snapshot_records.h"

namespace kestrova::ibkr {

using Date = date::year_month_day;
using Moment = records::Instant;

// The full-day holidays of a year in this order: New Year's Day (left out when 1 January is a
// Saturday), the third Mondays of January and February, Good Friday, the last Monday of May,
// Independence Day, the first Monday of September, Thanksgiving, Christmas, and from 2022 on
// Juneteenth. Fixed-date holidays move to the Friday before a Saturday, the Monday after a Sunday.
std::vector<Date> us_market_holidays(int year);
Date observed_holiday(int year, unsigned month, unsigned day);
// The n-th (from 1) such weekday of the month.
Date nth_weekday_of_month(int year, unsigned month, date::weekday weekday, unsigned n);
Date easter_sunday(int year);
bool is_us_trading_day(const Date& day);
// 13 on the day after Thanksgiving and on trading days 24 December and 3 July; else 16.
int us_market_close_hour(const Date& day);
// The first trading day after the date (never the date itself).
Date next_us_trading_day(const Date& day);

// 'T' a full trading day, 'E' a trading day closing at 13:00, 'H' closed.
char us_market_day_kind(const Date& day);

// The sessions in force at a moment, with their New York bounds, written in UTC.
records::MarketClock market_clock(Moment now);

// RFC 3339 in UTC ("2026-03-02T14:30:00Z", "2026-03-02T14:30:00.25Z"): a fraction only when it
// is not zero, nine digits with the trailing zeros removed.
std::string format_rfc3339_utc(Moment moment);

// "YYYY-MM-DD".
std::string format_date(const Date& day);
// Reads "YYYY-MM-DD" (a real date); false otherwise.
bool parse_date(const std::string& text, Date& day);

}  // namespace kestrova::ibkr
