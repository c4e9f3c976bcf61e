#pragma once
#include <string_view>

namespace kestrova::platform {

// The private script world that alone can post to the host.
inline constexpr const char* kBridgeWorld = "kestrova-bridge";
inline constexpr const char* kBridgeHandler = "kestrova";

// Runs in the page's own world before any page script: defines window.__KESTROVA_BRIDGE__ and
// window.__KESTROVA_SHELL__, and talks to the relay through DOM events.
extern const std::string_view kPageBridgeScript;
// Runs in the private world: relays the page's messages to the host and the host's to the page.
extern const std::string_view kRelayScript;

}  // namespace kestrova::platform
