/*
 * Decides whether a sign-in URL may be opened, and opens it or the download page through the
 * caller's opener. The text is parsed into a normalised ParsedUrl, this is compared with the
 * service origin, and the opener gets the serialised result, not the raw text. Letter case of
 * scheme and host, default ports and dot segments are therefore settled before the comparison, and
 * a change to a parsing step can change which URLs are allowed.
 */
#include "app/web_pages.h"

#include <algorithm>
#include <vector>

namespace kestrova::app {
namespace {

#ifndef KESTROVA_SERVICE_ORIGIN
#define KESTROVA_SERVICE_ORIGIN ""
#endif
#ifndef KESTROVA_IBKR_DOWNLOAD_HOST
#define KESTROVA_IBKR_DOWNLOAD_HOST "www.interactivebrokers.com"
#endif

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// '%' is in none of the sets below, so sequences that are already encoded pass through and are not
// encoded twice. The digits come from the high and the low half of the byte: a space, 0x20,
// becomes "%20".
std::string percent_encode(std::string_view text, bool (*in_set)(unsigned char)) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Bytes above 0x7E count as well, so each byte of a multi-byte character is encoded by itself: "é"
// becomes "%C3%A9".
bool c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool fragment_set(unsigned char c) { return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool special_query_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}
bool path_set(unsigned char c) { return special_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it stays in the output; parse_host then refuses the host
// because of it.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool single_dot(std::string_view s) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "." || lower == "%2e";
}
// Encoded dots count as dots, with the hex letter in either case: "%2E." steps up a level just as
// ".." does.
bool double_dot(std::string_view s) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// A host of a special URL: percent-decoded, lower-cased, free of forbidden code points. Hosts that
// need international processing cannot equal an ASCII service host; they are kept as they are.
std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  // Bracketed IPv6 text holds colons, which the check further down would refuse, so it is handled
  // apart.
  if (input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    std::string lower(input);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
  }
  // Decoding comes before the check, so an encoded delimiter is caught too: "a%2Fb" becomes "a/b"
  // and is refused. A doubly encoded one still holds a '%', which is refused as well.
  std::string host = percent_decode(input);
  for (char& ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
        c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|')
      return std::nullopt;
    if (c >= 'A' && c <= 'Z') ch = static_cast<char>(c - 'A' + 'a');
  }
  if (host.empty()) return std::nullopt;
  return host;
}

}  // namespace

std::string ParsedUrl::serialize() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += host;
  if (port) out.append(":").append(std::to_string(*port));
  out += path;
  // An empty query still writes its '?', because the optional tells an empty query from none; the
  // fragment works the same way.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<ParsedUrl> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
  std::string text;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  ParsedUrl url;
  std::size_t colon = text.find(':');
  // Text without a colon, such as "two words", or text that does not begin with a letter is not an
  // absolute URL.
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme += static_cast<char>(std::tolower(c));
  }
  std::string_view rest = std::string_view(text).substr(colon + 1);
  if (url.scheme != "https" && url.scheme != "http") {
    // Not a special URL: it parses, but nothing further is looked at.
    url.path = std::string(rest);
    return url;
  }
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // The last '@' ends the userinfo, so in "x@y@host" the host is what follows the second one.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = percent_encode(authority.substr(0, at), userinfo_set);
    authority = authority.substr(at + 1);
  }
  std::string_view host_text = authority;
  std::string_view port_text;
  const std::size_t bracket = authority.rfind(']');
  const std::size_t port_colon = authority.rfind(':');
  // A colon starts the port only when it comes after any closing bracket, so those inside "[::1]"
  // stay with the host.
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
  }
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = *host;
  if (!port_text.empty()) {
    unsigned long value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Tested after each digit, so a long run of digits cannot overflow `value`: 99999 is refused
      // at its fifth digit.
      if (value > 65535) return std::nullopt;
    }
    const unsigned long default_port = url.scheme == "https" ? 443 : 80;
    if (value != default_port) url.port = static_cast<std::uint16_t>(value);
  }
  // Path, query, fragment.
  std::string_view path_text = rest;
  // The fragment is cut off before the query is looked for, since a '?' after '#' belongs to the
  // fragment: "/a#b?c" has the fragment "b?c" and no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), fragment_set);
    path_text = rest.substr(0, hash);
  }
  if (auto question = path_text.find('?'); question != std::string_view::npos) {
    url.query = percent_encode(path_text.substr(question + 1), special_query_set);
    path_text = path_text.substr(0, question);
  }
  std::vector<std::string> segments;
  std::string segment;
  // Closes the segment gathered so far. A double dot drops the segment before it and does nothing
  // at the root. A dot segment at the very end leaves an empty one, which becomes a trailing
  // slash: "/a/b/.." gives "/a/". In "/desktop-auth/./x/../authorize" the "." adds nothing and
  // ".." removes "x", which leaves "/desktop-auth/authorize".
  auto finish = [&](bool last) {
    if (double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, path_set));
    }
    segment.clear();
  };
  if (!path_text.empty()) {
    path_text.remove_prefix(1);  // the leading slash
    for (char c : path_text) {
      if (c == '/' || c == '\\') finish(false);
      else segment += c;
    }
    finish(true);
  } else {
    segments.emplace_back();
  }
  for (const auto& part : segments) url.path += "/" + part;
  return url;
}

const WebPageSettings& build_web_page_settings() {
  // Built on the first call and kept for the rest of the run, so the returned reference stays
  // valid.
  static const WebPageSettings settings{KESTROVA_SERVICE_ORIGIN,
                                        std::string("https://") + KESTROVA_IBKR_DOWNLOAD_HOST + "/en/trading/ibgateway-latest.php"};
  return settings;
}

std::expected<ParsedUrl, std::string> check_desktop_login_url(std::string_view url, std::string_view service_origin) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(std::string("Invalid desktop login URL"));
  // The service's own origin decides the port that counts as standard (443 unless the build's
  // origin names another).
  auto service = parse_url(service_origin);
  const int wanted_port = service && service->port ? *service->port : 443;
  // The parser leaves a default port empty, so an empty one is read as 443 here. With an origin on
  // port 8443, a URL that names no port is refused.
  const int port = parsed->port ? *parsed->port : 443;
  if (parsed->scheme != "https" || port != wanted_port)
    return std::unexpected(std::string("Desktop login URL must use standard HTTPS"));
  if (parsed->host.empty()) return std::unexpected(std::string("Desktop login URL is missing a host"));
  // The whole host and the exact path must match, so neither a longer host such as
  // "service.example.evil.test" nor a trailing slash passes. Query and fragment are not compared
  // and go along to the browser in encoded form.
  if (!service || service->scheme != "https" || parsed->host != service->host || parsed->path != "/desktop-auth/authorize")
    return std::unexpected(std::string("Desktop login URL is not allowed"));
  return *parsed;
}

std::expected<void, std::string> open_desktop_auth_url(std::string_view url, const WebPageSettings& settings,
                                                       const UrlOpener& opener) {
  auto checked = check_desktop_login_url(url, settings.service_origin);
  // The check's message goes back unchanged, and the opener is not called.
  if (!checked) return std::unexpected(checked.error());
  // What is opened is the URL that was checked, in its standard form.
  auto opened = opener(checked->serialize());
  if (!opened) return std::unexpected("Unable to open desktop login URL: " + opened.error());
  return {};
}

std::expected<void, std::string> open_ibkr_gateway_download(const WebPageSettings& settings, const UrlOpener& opener) {
  // The opener's own error text is dropped here, unlike in the sign-in case.
  if (!opener(settings.ibkr_download_url)) return std::unexpected(std::string("Unable to open IBKR download page"));
  return {};
}

}  // namespace kestrova::app
