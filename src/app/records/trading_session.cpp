/*
 * Converts trading sessions to and from their JSON names. Both directions search the same small
 * table, so a name that was written reads back as the same session. The reader takes a string or a
 * single-key object and turns anything else into an error text.
 */
#include "app/records/trading_session.h"

#include <array>
#include <string>

namespace kestrova::records {
namespace {

// A new session needs a row here, a larger array size, and its name in the error text of by_name,
// which is spelled out by hand.
constexpr std::array<std::pair<std::string_view, TradingSession>, 5> kSessions{{
    {"pre_market", TradingSession::PreMarket},
    {"regular", TradingSession::Regular},
    {"after_hours", TradingSession::AfterHours},
    {"overnight", TradingSession::Overnight},
    {"closed", TradingSession::Closed},
}};

json_read::Read<TradingSession> by_name(const std::string& name) {
  for (const auto& [text, session] : kSessions)
    if (text == name) return session;
  return std::unexpected("unknown variant `" + name +
                         "`, expected one of `pre_market`, `regular`, `after_hours`, `overnight`, `closed`");
}

}  // namespace

std::string_view trading_session_name(TradingSession session) {
  for (const auto& [text, candidate] : kSessions)
    if (candidate == session) return text;
  // Reached only by a value that has no row in the table.
  return "closed";
}

json_read::Read<TradingSession> read_trading_session(const json_read::Json& value) {
  if (value.is_string()) return by_name(value.get<std::string>());
  if (value.is_object()) {
    // An empty object fails here too, so begin() below points at a real entry.
    if (value.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    auto only = value.begin();
    auto session = by_name(only.key());
    // The name is judged before the value: {"lunch": 1} reports the unknown variant, {"regular":
    // 1} the wrong type, and {"regular": null} gives Regular.
    if (!session) return session;
    if (!only.value().is_null()) return std::unexpected(json_read::invalid_type(only.value(), "unit"));
    return session;
  }
  return std::unexpected(json_read::invalid_type(value, "string or map"));
}

}  // namespace kestrova::records
