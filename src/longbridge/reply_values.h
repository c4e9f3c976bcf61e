#pragma once
// What every reader of the broker's REST replies shares: decoding a body as JSON, the reply envelope
// ("code" must be the JSON integer 0) and the broker's decimal figures, which come as JSON strings.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova::longbridge {

using Json = nlohmann::json;

// Deeper nesting than this is not a reply of the broker; such a body is refused before it is built.
inline constexpr int kMaxReplyDepth = 128;

// The decoded body, or none when it is not one JSON text (empty, malformed, invalid UTF-8, nested too
// deeply).
std::optional<Json> decode_longbridge_json(std::string_view body);

// True when the reply is an object whose "code" is a JSON integer equal to 0 (not 0.0, not "0").
bool passes_longbridge_envelope(const Json& reply);

// A decimal text: an optional sign, digits with an optional fraction ("5.", ".5" included) and
// exponent, nothing around it. None when it does not read or is not finite (1e400 included); a value
// too small for a double reads as zero.
std::optional<double> parse_longbridge_decimal(std::string_view text);

// The member `key` of `value`, or null when `value` is not an object or has no such member.
const Json* member(const Json& value, std::string_view key);

}  // namespace kestrova::longbridge
