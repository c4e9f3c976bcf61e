#pragma once
// The trading session of a plan, a quote or the market clock.
#include <string_view>

#include "app/json_read.h"

namespace kestrova::records {

enum class TradingSession { PreMarket, Regular, AfterHours, Overnight, Closed };

// "pre_market", "regular", "after_hours", "overnight", "closed".
std::string_view trading_session_name(TradingSession session);

// A bare name, or an object whose only key is the name and whose value is null.
json_read::Read<TradingSession> read_trading_session(const json_read::Json& value);

}  // namespace kestrova::records
