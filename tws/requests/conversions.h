#pragma once
// Small rules that every record conversion of the request layer shares.
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "tws/codec/errors.h"
#include "tws/codec/wire.h"

namespace kestrova::tws {

// The protocol marks an unset real with the largest finite double.
inline constexpr double kUnsetReal = std::numeric_limits<double>::max();

// Absent, or the unset marker, is absent.
inline std::optional<double> real_or_absent(const std::optional<double>& value) {
  if (!value || *value == kUnsetReal) return std::nullopt;
  return value;
}

// An absent text is empty.
inline std::string text_of(const std::optional<std::string>& text) { return text.value_or(std::string()); }

// A message of another kind, or in text form where a protobuf body is needed (its debug form, bounded).
inline TwsError unexpected_response(const ResponseMessage& message) {
  return TwsError(TwsError::UnexpectedResponse{message.bounded_debug()});
}

// The position of `text` among a value set's wire names (exact, case-sensitive match).
template <std::size_t N>
std::optional<std::size_t> wire_name_index(const std::string_view (&names)[N], std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return i;
  }
  return std::nullopt;
}

}  // namespace kestrova::tws
