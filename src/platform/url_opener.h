#pragma once
// Opening a web page in the user's default browser through xdg-open.
#include <chrono>
#include <expected>
#include <string>

namespace kestrova::platform {

inline constexpr const char* kSystemUrlOpener = "/usr/bin/xdg-open";

// Hands `url` to the opener program (xdg-open by default) as its one argument, never through a
// shell. Waits up to `limit` for it to answer: success when it exits 0 or is still busy handing
// the page over, else an error such as "xdg-open failed with exit code 3". Call it off the UI
// thread.
std::expected<void, std::string> open_url_with_system_opener(const std::string& url,
                                                             std::chrono::milliseconds limit = std::chrono::seconds(10),
                                                             const std::string& program = kSystemUrlOpener);

}  // namespace kestrova::platform
