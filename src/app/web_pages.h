#pragma once
// Opening the service's sign-in page and the IB Gateway download page in the default browser.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::app {

// An https URL as the URL standard parses it, with what the sign-in check looks at.
struct ParsedUrl {
  std::string scheme;
  std::string userinfo;  // serialised, "" when none
  std::string host;      // lower-cased
  std::optional<std::uint16_t> port;  // none for the scheme's default port
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  // The URL standard's serialisation: what is handed to the browser.
  std::string serialize() const;
};

// Parses an absolute URL; none when the text is not one. Only the special schemes http and https
// are parsed in full; other schemes parse with an empty host.
std::optional<ParsedUrl> parse_url(std::string_view text);

struct WebPageSettings {
  std::string service_origin;  // https://host[:port]; empty when the build has no service
  std::string ibkr_download_url;
};

// The build's settings.
const WebPageSettings& build_web_page_settings();

// The sign-in URL as it will be opened, or "Invalid desktop login URL", "Desktop login URL must use
// standard HTTPS", "Desktop login URL is missing a host", "Desktop login URL is not allowed".
std::expected<ParsedUrl, std::string> check_desktop_login_url(std::string_view url, std::string_view service_origin);

using UrlOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

// The bodies of `open_desktop_auth_url` and `open_ibkr_gateway_download`.
std::expected<void, std::string> open_desktop_auth_url(std::string_view url, const WebPageSettings& settings,
                                                       const UrlOpener& opener);
std::expected<void, std::string> open_ibkr_gateway_download(const WebPageSettings& settings, const UrlOpener& opener);

}  // namespace kestrova::app
