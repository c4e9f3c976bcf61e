/*
 * Turns pushed trades and quotes into changes of candlestick series, in two steps. The merge
 * functions compare the push with the session's newest candlestick and return an action without
 * touching the series; push_candlestick then applies the action and returns the events to send.
 * The two update functions at the end choose the calendar by market and board and run both steps
 * for each period concerned. The tails are the state the steps share, so each action must be
 * applied before the next push is merged.
 */
#include "openapi/candlesticks.h"

#include <algorithm>
#include <array>

#include <date/tz.h>

namespace kestrova::openapi {
namespace {

// Seconds since midnight: hm(9, 30) is 34200.
constexpr std::int32_t hm(int h, int m, int s = 0) { return h * 3600 + m * 60 + s; }

using Session = TradeSession;

// The position of a row is the TradeSession number, so rows can't be reordered. Ranges count
// seconds within one local day, which is why Overnight is split at midnight; its late part
// includes 23:59:59 so that the last second of the day is not lost. Within a row the ranges must
// rise in time, as match_trading_session walks them in order.
const MarketSessions kUs{
    "America/New_York",
    {
        {{hm(9, 30), hm(16, 0)}},                                               // Intraday
        {{hm(4, 0), hm(9, 30)}},                                                // Pre
        {{hm(16, 0), hm(20, 0)}},                                               // Post
        {{hm(0, 0), hm(4, 0)}, {hm(20, 0), hm(23, 59, 59), true}},              // Overnight
    },
    {
        {{hm(9, 30), hm(13, 0)}},
        {{hm(4, 0), hm(9, 30)}},
        {{hm(13, 0), hm(17, 0)}},
        {{hm(0, 0), hm(4, 0)}, {hm(20, 0), hm(23, 59, 59), true}},
    },
    1};

// With only the first row present, a time in any other session matches no range and makes no
// candlestick.
const MarketSessions kUsOptionS{"America/New_York", {{{hm(9, 30), hm(16, 15)}}}, {{{hm(9, 30), hm(13, 15)}}}, 1};

// The gap from 9:25 to 9:30 has no grace, so a push stamped 9:27 is dropped.
const MarketSessions kVixIndex{"America/New_York",
                               {{{hm(3, 15), hm(9, 25)}, {hm(9, 30), hm(16, 15)}}},
                               {{{hm(3, 15), hm(9, 25)}, {hm(9, 30), hm(13, 15)}}},
                               1};

// The grace sits on the last range of the day only: 16:05 is read as 16:00, while 12:05 falls in
// the lunch break and is dropped.
const MarketSessions kHk{"Asia/Hong_Kong",
                         {{{hm(9, 30), hm(12, 0)}, {hm(13, 0), hm(16, 0), false, 600}}},
                         {{{hm(9, 30), hm(12, 0), false, 600}}},
                         1};

// The empty half-day list means that a date found in the half-day set gets no candlesticks here.
// The 100 is the factor merge_trade puts on turnover.
const MarketSessions kCn{"Asia/Shanghai", {{{hm(9, 30), hm(11, 30)}, {hm(13, 0), hm(15, 0), false, 600}}}, {}, 100};

const MarketSessions kSg{"Asia/Singapore",
                         {{{hm(9, 0), hm(12, 0)}, {hm(13, 0), hm(17, 15), false, 300}}},
                         {{{hm(9, 0), hm(12, 15), false, 300}}},
                         1};

// These numbers are mere labels, unlike those of the minute periods, which are lengths in minutes
// and enter the arithmetic of match_trading_session.
constexpr std::int32_t kDay = 1000;
constexpr std::int32_t kWeek = 2000;
constexpr std::int32_t kMonth = 3000;
constexpr std::int32_t kQuarter = 3500;
constexpr std::int32_t kYear = 4000;

// A fixed list rather than a range check: 7, for instance, is no period, and match_trading_session
// refuses it.
bool is_minute_period(std::int32_t period) {
  static constexpr std::array<std::int32_t, 13> kMinutes{1, 2, 3, 5, 10, 15, 20, 30, 45, 60, 120, 180, 240};
  return std::find(kMinutes.begin(), kMinutes.end(), period) != kMinutes.end();
}

bool is_day_or_longer(std::int32_t period) {
  return period == kDay || period == kWeek || period == kMonth || period == kQuarter || period == kYear;
}

// The instant of a local date and time of day in the zone. A time that does not exist there gives
// none; of a repeated time the reading at `preferred_offset` is taken when it is one of the two, else
// the earlier one.
std::optional<DateTime> resolve_local(const date::time_zone& zone, std::chrono::year_month_day day, std::int64_t sod,
                                      std::int32_t preferred_offset) {
  using namespace std::chrono;
  const date::local_seconds local{seconds{sys_days{day}.time_since_epoch()} + seconds{sod}};
  const auto info = zone.get_info(local);
  std::int64_t offset = 0;
  switch (info.result) {
    case date::local_info::unique: offset = info.first.offset.count(); break;
    case date::local_info::nonexistent: return std::nullopt;
    case date::local_info::ambiguous:
      // When clocks go back, 01:30 in New York comes twice, first at -14400 and then at -18000. A
      // push in the second hour passes -18000 and gets the second reading; otherwise its
      // candlestick would start an hour too early.
      offset = info.second.offset.count() == preferred_offset ? info.second.offset.count() : info.first.offset.count();
      break;
  }
  // UTC is local time minus the offset: 09:30 at -18000 is 34200 + 18000 = 52200, or 14:30 UTC.
  const auto utc = DateTime::from_unix_utc(local.time_since_epoch().count() - offset);
  if (!utc) return std::nullopt;
  return utc->to_offset(static_cast<std::int32_t>(offset));
}

bool is_zero(const Decimal& d) { return d.is_zero(); }

// Gives a copy, so callers can build on it without changing the series. When `found` is false the
// result is an empty candlestick and must not be used.
Candlestick tail_candle(const CandlestickSeries& series, TradeSession session, bool& found) {
  auto it = series.tails.find(session);
  found = it != series.tails.end();
  return found ? it->second.candlestick : Candlestick{};
}

// The shared rule of trades and index-board quotes.
UpdateAction merge_price_volume(const CandlestickSeries& series, const SeriesCalendar& calendar, std::int32_t period,
                                const Decimal& price, std::int64_t volume, const Decimal& turnover, DateTime time,
                                TradeSession session, UpdateFields fields) {
  using namespace update_action;
  // A zero price is no price: it moves nothing, so a candle is never dragged to 0.
  if (fields.has(UpdateFields::PRICE) && is_zero(price)) fields.bits &= ~UpdateFields::PRICE;
  const bool with_price = fields.has(UpdateFields::PRICE);
  const bool with_volume = fields.has(UpdateFields::VOLUME);

  const auto start = match_trading_session(calendar.sessions, session, calendar.half_days, period, time);
  // A time outside the session's ranges drops the whole push, its volume included.
  if (!start) return Ignore{};
  const DateTime s = *start->to_offset(0);

  bool has_tail = false;
  const Candlestick tail = tail_candle(series, session, has_tail);
  if (!has_tail) {
    // The session's first candlestick needs a price, as there is no earlier close to carry over.
    if (!with_price) return Ignore{};
    Candlestick c;
    c.open = c.high = c.low = c.close = price;
    c.volume = volume;
    c.turnover = turnover;
    c.timestamp = s;
    c.open_updated = true;
    c.trade_session = session;
    return AppendNew{std::nullopt, c};
  }
  if (tail.timestamp == s) {
    Candlestick c = tail;
    if (with_price) {
      // An open not yet updated is only the previous close carried over, so the first real price
      // replaces it. If 10 was carried and the first trade is at 12, the open becomes 12.
      if (!c.open_updated) c.open = price;
      if (price > c.high) c.high = price;
      if (price < c.low) c.low = price;
      c.close = price;
      c.open_updated = true;
    }
    if (with_volume) {
      std::int64_t total = 0;
      // Price changes so far were made on the copy, so giving up here leaves the series without a
      // half-applied trade. The same holds for the turnover below.
      if (__builtin_add_overflow(c.volume, volume, &total)) return Ignore{};
      const auto sum = c.turnover.checked_add(turnover);
      if (!sum) return Ignore{};
      c.volume = total;
      c.turnover = *sum;
    }
    return UpdateLast{c};
  }
  // A late push belongs to a period that already has a successor; finished candlesticks are not
  // reopened.
  if (tail.timestamp > s) return Ignore{};
  Candlestick c;
  c.timestamp = s;
  // A push that brings volume but no price still opens the new period, flat at the last close.
  // With a tail closing at 10, all four prices become 10 and open_updated stays false until a
  // price arrives.
  c.open = c.high = c.low = c.close = with_price ? price : tail.close;
  c.volume = with_volume ? volume : 0;
  c.turnover = with_volume ? turnover : Decimal{};
  c.open_updated = with_price;
  c.trade_session = session;
  // The old tail goes along as confirmed, because the start of a newer period is what shows it to
  // be finished.
  return AppendNew{tail, c};
}

// Inserts or replaces `c` at its time-ordered place; gives its index and whether it was inserted.
std::pair<std::size_t, bool> place_by_time(std::vector<Candlestick>& list, const Candlestick& c) {
  // The binary search relies on the list being in time order.
  auto it = std::lower_bound(list.begin(), list.end(), c.timestamp,
                             [](const Candlestick& x, const DateTime& t) { return x.timestamp < t; });
  const auto index = static_cast<std::size_t>(it - list.begin());
  if (it != list.end() && it->timestamp == c.timestamp) {
    *it = c;
    return {index, false};
  }
  // Inserting moves the later candlesticks up by one, which makes stored tail indexes stale;
  // push_candlestick corrects them when told that an insertion took place.
  list.insert(it, c);
  return {index, true};
}

}  // namespace

// The result points to a constant of this file: it lives as long as the program and is not the
// caller's to free. US boards without a calendar of their own share the general US one.
const MarketSessions* market_sessions_for(Market market, SecurityBoard board) {
  switch (market) {
    case Market::US:
      if (board == SecurityBoard::USOptionS) return &kUsOptionS;
      if (board == SecurityBoard::VIXIndex) return &kVixIndex;
      return &kUs;
    case Market::HK: return &kHk;
    case Market::CN: return &kCn;
    case Market::SG: return &kSg;
    default: return nullptr;
  }
}

// The list decides both routes: update_candlesticks_on_trade returns at once for these boards, and
// update_candlesticks_on_quote feeds all their periods. For a board not listed, quotes move the
// Day series only.
bool is_index_board(SecurityBoard board) {
  switch (board) {
    case SecurityBoard::USDJI:
    case SecurityBoard::USNSDQ:
    case SecurityBoard::USSector:
    case SecurityBoard::HKHS:
    case SecurityBoard::HKSector:
    case SecurityBoard::CNIX:
    case SecurityBoard::CNSector:
    case SecurityBoard::STI:
    case SecurityBoard::SGSector:
    case SecurityBoard::SPXIndex:
    case SecurityBoard::VIXIndex: return true;
    default: return false;
  }
}

const date::time_zone* market_time_zone(const MarketSessions& sessions) {
  try {
    // locate_zone throws when it can't find the name. Turned into null, a missing zone means no
    // candlesticks instead of an exception in the middle of a push.
    return date::locate_zone(sessions.time_zone);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::optional<DateTime> to_market_offset_datetime(DateTime time, const date::time_zone& zone) {
  const date::sys_seconds at{std::chrono::seconds{time.unix_seconds()}};
  // The offset is looked up for this instant, so New York gives -14400 in July and -18000 in
  // January.
  const auto info = zone.get_info(at);
  return time.to_offset(static_cast<std::int32_t>(info.offset.count()));
}

std::optional<DateTime> match_trading_session(const MarketSessions& sessions, TradeSession session,
                                              const HalfTradeDays* half_days, std::int32_t period, DateTime time) {
  using namespace std::chrono;
  const bool minute = is_minute_period(period);
  if (!minute && !is_day_or_longer(period)) return std::nullopt;
  if (!minute && session != TradeSession::Intraday) return std::nullopt;
  const auto* zone = market_time_zone(sessions);
  if (!zone) return std::nullopt;
  const auto local = to_market_offset_datetime(time, *zone);
  if (!local) return std::nullopt;
  // Date and time of day are taken after the conversion, since the half-day choice and the ranges
  // below are local. 01:00 UTC is still the previous day in New York.
  const year_month_day day = local->local_date();
  std::int64_t t = local->local_seconds_of_day();

  // Without a half-day set each date counts as a normal day.
  const auto& lists = half_days && half_days->contains(day) ? sessions.half_days : sessions.normal_days;
  const auto index = static_cast<std::size_t>(session);
  if (index >= lists.size() || lists[index].empty()) return std::nullopt;
  const SessionRangeList& ranges = lists[index];

  const SessionRange* holding = nullptr;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const SessionRange& r = ranges[i];
    if (t < r.start) return std::nullopt;  // before the first range (later ones were handled below)
    if (t < r.end || (r.end_inclusive && t == r.end)) {
      holding = &r;
      break;
    }
    // False when the time has reached the next range's start; the loop then goes on to test that
    // range.
    const bool before_next = i + 1 == ranges.size() || t < ranges[i + 1].start;
    if (before_next) {
      // Between ranges or after the last one, only the grace can still accept the time. With an
      // end of 16:00 (57600) and a grace of 600, 16:05 (57900) is moved back to 57600, while
      // 16:10:00 is already too late. A grace of 0 accepts nothing.
      if (t >= std::int64_t{r.end} + r.grace) return std::nullopt;
      t = r.end;
      holding = &r;
      break;
    }
  }
  if (!holding) return std::nullopt;

  year_month_day start_day = day;
  // Day has no branch below, because the local date at midnight is already its start.
  std::int64_t start_sod = 0;
  if (minute) {
    // Periods are counted from the start of the range, not from the full hour. For 60 minutes at
    // 10:45 with a 9:30 start, m is 645 - 570 = 75, cut down to 60, so the candlestick starts at
    // 10:30. A range after a break starts its count anew.
    const std::int64_t m = t / 60 - holding->start / 60;
    start_sod = (holding->start / 60 + m - m % period) * 60;
  } else if (period == kWeek) {
    const sys_days d{day};
    const weekday wd{d};
    // ISO weekdays run from Monday as 1 to Sunday as 7, so a Wednesday goes back two days and a
    // Sunday six.
    start_day = year_month_day{d - days{wd.iso_encoding() - 1}};
  } else if (period == kMonth) {
    start_day = day.year() / day.month() / 1;
  } else if (period == kQuarter) {
    const unsigned m = static_cast<unsigned>(day.month());
    // Integer division finds the quarter's first month: August gives (8 - 1) / 3 * 3 + 1 = 7,
    // July.
    start_day = day.year() / month{(m - 1) / 3 * 3 + 1} / 1;
  } else if (period == kYear) {
    start_day = day.year() / January / 1;
  }
  // The start is resolved for its own date, so it may have another offset than the push. A New
  // York trade on 20 March is at -14400, but its month starts on 1 March at -18000.
  return resolve_local(*zone, start_day, start_sod, local->offset_seconds());
}

// An unlisted code gives empty fields, which is not the same as dropping the trade: merge_trade
// still runs and, if the time lies in a new period, opens a flat candlestick with no volume at the
// tail's close.
UpdateFields trade_update_fields(Market market, SecurityBoard board, std::string_view trade_type,
                                 TradeSession session) {
  constexpr UpdateFields kBoth{UpdateFields::PRICE | UpdateFields::VOLUME};
  constexpr UpdateFields kVolume{UpdateFields::VOLUME};
  auto one_of = [&](std::initializer_list<std::string_view> codes) {
    return std::find(codes.begin(), codes.end(), trade_type) != codes.end();
  };
  switch (market) {
    case Market::US:
      if (trade_type.empty() || one_of({"1", "A", "B", "D", "E", "F", "K", "S", "X"})) return kBoth;
      if (one_of({"C", "G", "H", "V", "W"})) return kVolume;
      // The one code that depends on more than the market: it moves the price on option boards and
      // in Pre and Post, and elsewhere adds volume only.
      if (trade_type == "I") {
        const bool option = board == SecurityBoard::USOption || board == SecurityBoard::USOptionS;
        const bool extended = session == TradeSession::Pre || session == TradeSession::Post;
        return option || extended ? kBoth : kVolume;
      }
      return {};
    case Market::HK:
      if (trade_type.empty() || trade_type == "U") return kBoth;
      if (one_of({"D", "M", "P", "X", "Y"})) return kVolume;
      return {};
    case Market::CN:
    case Market::SG: return kBoth;
    default: return {};
  }
}

std::string debug_text(const std::map<TradeSession, TailCandlestick>& tails) {
  std::string out = "{";
  bool first = true;
  for (const auto& [session, tail] : tails) {
    if (!first) out += ", ";
    first = false;
    out += debug_name(session);
    out += ": TailCandlestick { candlestick: ";
    out += debug_text(tail.candlestick);
    out += ", index: ";
    out += std::to_string(tail.index);
    out += " }";
  }
  return out + "}";
}

UpdateAction merge_trade(const CandlestickSeries& series, const SeriesCalendar& calendar, std::int32_t period,
                         const Trade& trade, UpdateFields fields) {
  // Turnover = price × volume × the market's multiplier, exactly.
  Decimal turnover;
  // With a zero price the turnover stays 0, and merge_price_volume drops the price but keeps the
  // volume. Otherwise a price of 10 and a volume of 3 with a multiplier of 100 give 3000.
  if (!trade.price.is_zero()) {
    const auto product = trade.price.checked_mul(Decimal::from_int(trade.volume));
    const auto scaled = product ? product->checked_mul(Decimal::from_int(calendar.sessions.multiplier)) : std::nullopt;
    if (!scaled) return update_action::Ignore{};
    turnover = *scaled;
  }
  return merge_price_volume(series, calendar, period, trade.price, trade.volume, turnover, trade.timestamp,
                            trade.trade_session, fields);
}

UpdateAction merge_quote(const CandlestickSeries& series, const SeriesCalendar& calendar, std::int32_t period,
                         const PushQuote& quote, UpdateFields fields) {
  return merge_price_volume(series, calendar, period, quote.last_done, quote.current_volume, quote.current_turnover,
                            quote.timestamp, quote.trade_session, fields);
}

UpdateAction merge_day_quote(const CandlestickSeries& series, const SeriesCalendar& calendar, const PushQuote& quote) {
  using namespace update_action;
  using namespace std::chrono;
  // A quote without a last price has nothing to close the day at.
  if (quote.last_done.is_zero()) return Ignore{};
  const auto* zone = market_time_zone(calendar.sessions);
  if (!zone) return Ignore{};
  const auto local = to_market_offset_datetime(quote.timestamp, *zone);
  if (!local) return Ignore{};
  const year_month_day d = local->local_date();
  // 00:00 of the local date at the offset in force at the quote's instant.
  const std::int64_t midnight = sys_days{d}.time_since_epoch().count() * 86400 - local->offset_seconds();
  const auto s = DateTime::from_unix_utc(midnight);
  if (!s) return Ignore{};

  // The day's figures replace the old ones and are not added up, so the same quote arriving twice
  // changes nothing.
  Candlestick c;
  c.timestamp = *s;
  c.close = quote.last_done;
  c.open = quote.open;
  c.high = quote.high;
  c.low = quote.low;
  c.volume = quote.volume;
  c.turnover = quote.turnover;
  c.open_updated = true;
  c.trade_session = TradeSession::Intraday;

  bool has_tail = false;
  const Candlestick tail = tail_candle(series, TradeSession::Intraday, has_tail);
  if (!has_tail) return AppendNew{std::nullopt, c};
  if (tail.timestamp == *s) return UpdateLast{c};
  const auto tail_local = to_market_offset_datetime(tail.timestamp, *zone);
  // Compared by local date, since a tail of the same day may carry another timestamp than the
  // midnight computed here. Such a tail is left alone, so the day does not get a second
  // candlestick; a quote older than the tail is ignored too.
  if (!tail_local || tail_local->local_date() >= d) return Ignore{};
  return AppendNew{tail, c};
}

std::vector<PushCandlestick> push_candlestick(CandlestickSeries& series, TradeSession push_session,
                                              std::int32_t period, UpdateAction action, PushCandlestickMode mode) {
  using namespace update_action;
  std::vector<PushCandlestick> out;
  // Silences only the events: the series itself still takes the candlestick and keeps its tail for
  // the other session.
  const bool quiet = series.trade_sessions == TradeSessions::Intraday && push_session != TradeSession::Intraday;
  auto send = [&](const Candlestick& c, bool confirmed) {
    if (!quiet) out.push_back(PushCandlestick{period, c, confirmed});
  };

  if (auto* last = std::get_if<UpdateLast>(&action)) {
    auto it = series.tails.find(push_session);
    if (it == series.tails.end()) return out;  // the merge only gives UpdateLast for an existing tail
    // The vector and the tail each hold a copy and are written together. Changing one alone would
    // make the next merge build on old values.
    series.candlesticks[it->second.index] = last->candlestick;
    it->second.candlestick = last->candlestick;
    // In the other mode changes to a running candlestick are not sent; it goes out once, when a
    // newer one replaces it as tail.
    if (mode == PushCandlestickMode::Realtime) send(last->candlestick, false);
    return out;
  }
  auto* append = std::get_if<AppendNew>(&action);
  if (!append) return out;

  std::size_t index = 0;
  bool inserted = true;
  auto own = series.tails.find(push_session);
  if (own != series.tails.end()) {
    // The new candlestick goes directly behind this session's own tail, even when candlesticks of
    // other sessions follow there. Only a session without a tail is placed by time.
    index = own->second.index + 1;
    series.candlesticks.insert(series.candlesticks.begin() + static_cast<std::ptrdiff_t>(index), append->candlestick);
  } else {
    std::tie(index, inserted) = place_by_time(series.candlesticks, append->candlestick);
    // A replaced candlestick that was another session's tail is that session's no longer.
    if (!inserted) std::erase_if(series.tails, [&](const auto& t) { return t.first != push_session && t.second.index == index; });
  }
  // Tails at or behind the new position have moved: after an insertion at 4, a tail at 4 becomes
  // 5. A replacement moves nothing, and the session's own tail is set afresh below.
  if (inserted) {
    for (auto& [session, tail] : series.tails) {
      if (session != push_session && tail.index >= index) ++tail.index;
    }
  }
  series.tails[push_session] = TailCandlestick{append->candlestick, index};

  // Cuts the oldest part in one go, not one candlestick per push: 1001 entries lose 501 and keep
  // 500. A tail at 700 moves to 199, while one at 300 was cut and is forgotten, so that session
  // starts again as if it had none.
  if (series.candlesticks.size() > kMaxSeriesLength) {
    const std::size_t removed = series.candlesticks.size() - kTrimmedSeriesLength;
    series.candlesticks.erase(series.candlesticks.begin(),
                              series.candlesticks.begin() + static_cast<std::ptrdiff_t>(removed));
    for (auto it = series.tails.begin(); it != series.tails.end();) {
      if (it->second.index < removed) {
        it = series.tails.erase(it);
      } else {
        it->second.index -= removed;
        ++it;
      }
    }
  }

  // The finished candlestick goes out before its successor, and in both modes. There is none when
  // the session had no tail.
  if (append->confirmed) send(*append->confirmed, true);
  if (mode == PushCandlestickMode::Realtime) send(append->candlestick, false);
  return out;
}

std::vector<PushEvent> update_candlesticks_on_quote(SymbolSeries symbol, const HalfTradeDays* half_days,
                                                    PushCandlestickMode mode, const PushQuote& quote) {
  std::vector<PushEvent> events;
  // A symbol without a known market has no calendar, so its times can't be placed in a period.
  if (!symbol.market || symbol.series.empty()) return events;
  const MarketSessions* sessions = market_sessions_for(*symbol.market, symbol.board);
  if (!sessions || quote.trade_session != TradeSession::Intraday) return events;
  const SeriesCalendar calendar{*sessions, half_days};
  const bool index_board = is_index_board(symbol.board);
  for (auto& [period, series] : symbol.series) {
    UpdateAction action;
    // Day series are fed from quotes on ordinary boards as well; the other periods of those boards
    // are left to update_candlesticks_on_trade, which in turn skips Day. Feeding a period from
    // both would count volume twice.
    if (period == kDay) {
      action = merge_day_quote(series, calendar, quote);
    } else if (index_board) {
      action = merge_quote(series, calendar, period, quote, {UpdateFields::PRICE | UpdateFields::VOLUME});
    } else {
      continue;
    }
    for (auto& c : push_candlestick(series, TradeSession::Intraday, period, std::move(action), mode))
      events.push_back(PushEvent{0, std::string(symbol.symbol), std::move(c)});
  }
  return events;
}

std::vector<PushEvent> update_candlesticks_on_trade(SymbolSeries symbol, const HalfTradeDays* half_days,
                                                    PushCandlestickMode mode, const std::vector<Trade>& trades) {
  std::vector<PushEvent> events;
  if (!symbol.market || symbol.series.empty() || is_index_board(symbol.board)) return events;
  const MarketSessions* sessions = market_sessions_for(*symbol.market, symbol.board);
  if (!sessions) return events;
  const SeriesCalendar calendar{*sessions, half_days};
  // Trades form the outer loop, so each is merged into the tail its predecessor left, and events
  // come by trade first and by period number second.
  for (const Trade& trade : trades) {
    const UpdateFields fields = trade_update_fields(*symbol.market, symbol.board, trade.trade_type, trade.trade_session);
    for (auto& [period, series] : symbol.series) {
      // Trades outside Intraday reach the minute periods only, in line with match_trading_session,
      // which gives no start for them in longer periods.
      const bool takes = trade.trade_session == TradeSession::Intraday ? period != kDay : is_minute_period(period);
      if (!takes) continue;
      auto action = merge_trade(series, calendar, period, trade, fields);
      for (auto& c : push_candlestick(series, trade.trade_session, period, std::move(action), mode))
        events.push_back(PushEvent{0, std::string(symbol.symbol), std::move(c)});
    }
  }
  return events;
}

}  // namespace kestrova::openapi
