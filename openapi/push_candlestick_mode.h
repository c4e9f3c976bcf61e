#pragma once
// Which candlestick pushes a quote context forwards: every update of the open candle (Realtime), or a
// candle only once it is closed (Confirmed). Shared by the configuration and the quote side.

namespace kestrova::openapi {

enum class PushCandlestickMode { Realtime = 0, Confirmed = 1 };

}  // namespace kestrova::openapi
