/*
 * Checks the sign-in URL rules as a table of inputs and expected texts, then the two page-opening
 * functions with a recording opener. The helper folds success and failure into one string, so a
 * row can expect either the serialised URL or the exact error message. The second test keeps what
 * the opener was given and can make it fail on demand, which shows both what would reach the
 * browser and how a failure is worded. No browser is started.
 */
#include <gtest/gtest.h>

#include "app/web_pages.h"

namespace kestrova::app {
namespace {

const char* kOrigin = "https://service.example";

// The "ok " prefix keeps an accepted URL apart from an error text. The default origin names no
// port, which makes 443 the wanted one.
std::string check(const std::string& url, const std::string& origin = kOrigin) {
  auto checked = check_desktop_login_url(url, origin);
  return checked ? "ok " + checked->serialize() : checked.error();
}

TEST(DesktopLoginUrl, TableOfUrls) {
  // The rows run by outcome: accepted and normalised, wrong scheme or port, wrong host or path,
  // not parsable. "javascript:alert(1)" parses with an empty host but fails on its scheme before
  // the host is looked at. In the row with "evil.test\\@" the backslash ends the authority, so the
  // host is evil.test and the rest is path.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"https://service.example/desktop-auth/authorize?user_code=ABCD-1234",
       "ok https://service.example/desktop-auth/authorize?user_code=ABCD-1234"},
      {"https://SERVICE.Example/desktop-auth/authorize", "ok https://service.example/desktop-auth/authorize"},
      {"https://service.example:443/desktop-auth/authorize", "ok https://service.example/desktop-auth/authorize"},
      {"HTTPS://service.example/desktop-auth/authorize#frag", "ok https://service.example/desktop-auth/authorize#frag"},
      {"https://service.example/desktop-auth/./x/../authorize", "ok https://service.example/desktop-auth/authorize"},
      {"https://service.example/desktop-auth/authorize?q=a b\"<'", "ok https://service.example/desktop-auth/authorize?q=a%20b%22%3C%27"},
      {"https://service.example/desktop-auth/authorize?next=x;rm -rf $(id)",
       "ok https://service.example/desktop-auth/authorize?next=x;rm%20-rf%20$(id)"},
      {"  https://service.example/desktop-auth/authorize\n", "ok https://service.example/desktop-auth/authorize"},
      {"https://service.example:444/desktop-auth/authorize", "Desktop login URL must use standard HTTPS"},
      {"https://service.example:8443/desktop-auth/authorize", "Desktop login URL must use standard HTTPS"},
      {"http://service.example/desktop-auth/authorize", "Desktop login URL must use standard HTTPS"},
      {"javascript:alert(1)", "Desktop login URL must use standard HTTPS"},
      {"https://service.example/desktop-auth/authorize/", "Desktop login URL is not allowed"},
      {"https://other.example/desktop-auth/authorize", "Desktop login URL is not allowed"},
      {"https://service.example.evil.test/desktop-auth/authorize", "Desktop login URL is not allowed"},
      {"https://evil.test\\@service.example/desktop-auth/authorize", "Desktop login URL is not allowed"},
      {"https://service.example/Desktop-auth/authorize", "Desktop login URL is not allowed"},
      {"two words", "Invalid desktop login URL"},
      {"https://", "Invalid desktop login URL"},
      {"https://service.example:99999/desktop-auth/authorize", "Invalid desktop login URL"},
      {"https://serv ice.example/desktop-auth/authorize", "Invalid desktop login URL"},
      {"", "Invalid desktop login URL"},
  };
  // The URL is streamed so that a failing row names itself; EXPECT_EQ lets the remaining rows run.
  for (const auto& [url, expected] : rows) EXPECT_EQ(check(url), expected) << url;
  // A userinfo that names the service does not make another host the service.
  EXPECT_EQ(check("https://service.example@evil.test/desktop-auth/authorize"), "Desktop login URL is not allowed");
  // The build's origin decides the standard port; without a service nothing is allowed.
  EXPECT_EQ(check("https://service.example:8443/desktop-auth/authorize", "https://service.example:8443"),
            "ok https://service.example:8443/desktop-auth/authorize");
  EXPECT_EQ(check("https://service.example/desktop-auth/authorize", ""), "Desktop login URL is not allowed");
}

TEST(OpeningPages, OpensTheCheckedUrlAndWrapsFailures) {
  std::vector<std::string> opened;
  std::string failure;
  // Captures by reference, so setting `failure` later turns the same opener from success to
  // failure.
  UrlOpener opener = [&](const std::string& url) -> std::expected<void, std::string> {
    opened.push_back(url);
    if (!failure.empty()) return std::unexpected(failure);
    return {};
  };
  WebPageSettings settings{kOrigin, "https://downloads.example/en/trading/ibgateway-latest.php"};
  EXPECT_TRUE(open_desktop_auth_url("https://SERVICE.example/desktop-auth/authorize?c=1", settings, opener));
  // The check refuses this one before the opener is called, so the list compared below has no
  // entry for it.
  EXPECT_EQ(open_desktop_auth_url("http://service.example/desktop-auth/authorize", settings, opener).error(),
            "Desktop login URL must use standard HTTPS");
  EXPECT_TRUE(open_ibkr_gateway_download(settings, opener));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://service.example/desktop-auth/authorize?c=1",
                                              "https://downloads.example/en/trading/ibgateway-latest.php"}));
  // From here on the opener fails: the sign-in error carries the opener's text, the download error
  // leaves it out.
  failure = "xdg-open failed with exit code 3";
  EXPECT_EQ(open_desktop_auth_url("https://service.example/desktop-auth/authorize", settings, opener).error(),
            "Unable to open desktop login URL: xdg-open failed with exit code 3");
  EXPECT_EQ(open_ibkr_gateway_download(settings, opener).error(), "Unable to open IBKR download page");
  // Only the ending is compared, because the host can be set at build time.
  EXPECT_TRUE(build_web_page_settings().ibkr_download_url.ends_with("/en/trading/ibgateway-latest.php"));
}

}  // namespace
}  // namespace kestrova::app
