// Candlestick series kept up to date by the client itself from quote and trade pushes: the market
// calendars that place a time in a period, which pushes drive which periods, how a trade or a quote
// changes a candlestick, and which candlestick events reach the caller.
//
// Everything here runs on the quote core's one task; nothing is locked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "openapi/date_time.h"
#include "openapi/push_candlestick_mode.h"
#include "openapi/push_event.h"
#include "openapi/quote_types.h"

namespace date {
class time_zone;
}

namespace kestrova::openapi {

// ---- market calendars ----

// Times of day in seconds since local midnight. The start is inclusive; the end is exclusive unless
// marked inclusive. A time after the end but before end + grace counts as the end time.
struct SessionRange {
  std::int32_t start = 0;
  std::int32_t end = 0;
  bool end_inclusive = false;
  std::int32_t grace = 0;
};
using SessionRangeList = std::vector<SessionRange>;

struct MarketSessions {
  std::string_view time_zone;                // IANA name
  std::vector<SessionRangeList> normal_days;  // indexed by TradeSession number; missing: no ranges
  std::vector<SessionRangeList> half_days;
  std::int64_t multiplier = 1;               // of trade turnover
};

// The calendar of a market (and, in the US, of a board); none for a market without one.
const MarketSessions* market_sessions_for(Market market, SecurityBoard board);
// Boards whose series are driven by quotes alone.
bool is_index_board(SecurityBoard board);

// The zone of a calendar, or none when the system's time-zone database does not have it.
const date::time_zone* market_time_zone(const MarketSessions& sessions);

// The same instant at the zone's UTC offset at that instant.
std::optional<DateTime> to_market_offset_datetime(DateTime time, const date::time_zone& zone);

using HalfTradeDays = std::set<std::chrono::year_month_day>;

// The start of the period `period` (the protocol's number) that holds `time` in the session, as a
// market-local instant; none when the time is in no range of the session (after grace), the period is
// Day or longer and the session is not Intraday, or the start does not exist as a local time.
std::optional<DateTime> match_trading_session(const MarketSessions& sessions, TradeSession session,
                                              const HalfTradeDays* half_days, std::int32_t period, DateTime time);

// ---- update rules ----

struct UpdateFields {
  static constexpr std::uint8_t PRICE = 1;   // the price moves open, high, low and close
  static constexpr std::uint8_t VOLUME = 2;  // the volume and turnover are added
  std::uint8_t bits = 0;
  bool has(std::uint8_t f) const { return (bits & f) != 0; }
  friend bool operator==(const UpdateFields&, const UpdateFields&) = default;
};

// What a trade of the given condition code changes, by market and board.
UpdateFields trade_update_fields(Market market, SecurityBoard board, std::string_view trade_type,
                                 TradeSession session);

struct TailCandlestick {
  Candlestick candlestick;
  std::size_t index = 0;  // position of the candlestick in the series
  friend bool operator==(const TailCandlestick&, const TailCandlestick&) = default;
};

// One series: candlesticks oldest first (at most 1000 after every change) and, per trade session, its
// newest candlestick with its index. Invariant: candlesticks[tail.index] == tail.candlestick.
struct CandlestickSeries {
  std::vector<Candlestick> candlesticks;
  std::map<TradeSession, TailCandlestick> tails;
  TradeSessions trade_sessions = TradeSessions::Intraday;
  friend bool operator==(const CandlestickSeries&, const CandlestickSeries&) = default;
};

// "{Intraday: TailCandlestick { candlestick: Candlestick { … }, index: 3 }}"
std::string debug_text(const std::map<TradeSession, TailCandlestick>& tails);

inline constexpr std::size_t kMaxSeriesLength = 1000;
inline constexpr std::size_t kTrimmedSeriesLength = 500;

namespace update_action {
struct UpdateLast {
  Candlestick candlestick;
  friend bool operator==(const UpdateLast&, const UpdateLast&) = default;
};
struct AppendNew {
  std::optional<Candlestick> confirmed;
  Candlestick candlestick;
  friend bool operator==(const AppendNew&, const AppendNew&) = default;
};
struct Ignore {
  friend bool operator==(const Ignore&, const Ignore&) = default;
};
}  // namespace update_action
using UpdateAction = std::variant<update_action::UpdateLast, update_action::AppendNew, update_action::Ignore>;

// Where a series lives: its market calendar and the market's half trading days.
struct SeriesCalendar {
  const MarketSessions& sessions;
  const HalfTradeDays* half_days = nullptr;
};

// A trade's effect on one series. A trade whose price is zero (the server's price did not parse, or
// was 0) moves no price; its volume still counts. A turnover or total that does not fit is ignored as
// a whole rather than written wrong.
UpdateAction merge_trade(const CandlestickSeries& series, const SeriesCalendar& calendar, std::int32_t period,
                         const Trade& trade, UpdateFields fields);
// A quote's effect on a non-Day series of an index board: the price is last_done, the increments
// current_volume and current_turnover.
UpdateAction merge_quote(const CandlestickSeries& series, const SeriesCalendar& calendar, std::int32_t period,
                         const PushQuote& quote, UpdateFields fields);
// An Intraday quote's effect on a Day series: the quote carries the day's values.
UpdateAction merge_day_quote(const CandlestickSeries& series, const SeriesCalendar& calendar, const PushQuote& quote);

// Applies the action to the series and gives the candlestick events to send, in order.
std::vector<PushCandlestick> push_candlestick(CandlestickSeries& series, TradeSession push_session,
                                              std::int32_t period, UpdateAction action, PushCandlestickMode mode);

// The candlestick series of one symbol as the pushes see them.
struct SymbolSeries {
  std::string_view symbol;
  std::optional<Market> market;
  SecurityBoard board = SecurityBoard::Unknown;
  std::map<std::int32_t, CandlestickSeries>& series;  // by period number
};

// Both give the candlestick events to forward (sequence 0), in order.
std::vector<PushEvent> update_candlesticks_on_quote(SymbolSeries symbol, const HalfTradeDays* half_days,
                                                    PushCandlestickMode mode, const PushQuote& quote);
std::vector<PushEvent> update_candlesticks_on_trade(SymbolSeries symbol, const HalfTradeDays* half_days,
                                                    PushCandlestickMode mode, const std::vector<Trade>& trades);

}  // namespace kestrova::openapi
