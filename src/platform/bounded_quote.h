#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova::platform {

// Outside input quoted in an error text: as it is up to `limit` bytes, else its first bytes (cut
// at a character boundary) followed by "… (N bytes)", so that a huge input never makes a huge text.
std::string bounded_quote(std::string_view text, std::size_t limit = 200);

}  // namespace kestrova::platform
