/*
 * Holds the rules of the sign-in that need no network: the scope check, the reading of token
 * replies and callback requests, and the building of the authorization URL and the browser's page.
 * On the way out, random tokens and the hashed verifier go into the URL. On the way back, the head
 * reader finds the request target and the callback check takes the code from it. Bad input comes
 * back as an empty optional, an outcome or an error text, and some of those texts are compared by
 * other code, so their wording matters.
 */
#include "longbridge/sign_in_rules.h"

#include <array>
#include <limits>
#include <map>
#include <set>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "app/unicode.h"
#include "base/utf8.h"
#include "longbridge/http.h"
#include "longbridge/session.h"
#include "openapi/oauth_flow.h"

namespace kestrova::longbridge {
namespace {

using Json = nlohmann::json;

// The words of a text split at runs of Unicode white space, each once.
std::set<std::string> words_of(std::string_view text) {
  // The set drops repeats and sorts by bytes, so "3 1 3" gives "1" and "3", and "10" comes before
  // "9".
  std::set<std::string> words;
  std::string word;
  for (std::size_t at = 0; at < text.size();) {
    const base::Utf8Step step = base::read_utf8(text, at);
    // An invalid byte is stepped over alone and kept in the word, so the loop always moves on and
    // a damaged scope cannot look like a good one.
    const std::size_t length = step.valid ? step.length : 1;
    if (step.valid && app::is_unicode_white_space(step.value)) {
      if (!word.empty()) words.insert(std::exchange(word, std::string()));
    } else {
      word.append(text.substr(at, length));
    }
    at += length;
  }
  if (!word.empty()) words.insert(std::move(word));
  return words;
}

std::string join(const std::set<std::string>& words, std::string_view separator) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += separator;
    out += word;
  }
  return out;
}

std::optional<std::string> read_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// A text or null (none); anything else does not read.
std::optional<std::optional<std::string>> read_optional_text(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return std::nullopt;
  return std::optional<std::string>(value.get<std::string>());
}

// The JSON library holds non-negative integers as unsigned, so these are checked against the
// signed maximum before the cast. Fractions, and numbers given as text, do not read.
std::optional<std::int64_t> read_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The order is shared: a position here is the index used by token_response_of and the position
// expected in an array reply.
constexpr std::array<std::string_view, 5> kTokenMembers = {"access_token", "refresh_token", "token_type", "expires_in",
                                                           "scope"};

// The five values in member order (null where absent) into a reply, or none.
std::optional<OAuthTokenResponse> token_response_of(const std::array<const Json*, 5>& values) {
  static const Json null_value;
  auto at = [&](std::size_t i) -> const Json& { return values[i] ? *values[i] : null_value; };
  OAuthTokenResponse reply;
  auto access = read_text(at(0));
  auto refresh = read_optional_text(at(1));
  auto type = read_text(at(2));
  auto expires = read_i64(at(3));
  auto scope = read_optional_text(at(4));
  // The refresh token and the scope may be null, but a value of the wrong type in either still
  // refuses the whole reply.
  if (!access || !refresh || !type || !expires || !scope) return std::nullopt;
  reply.access_token = std::move(*access);
  reply.refresh_token = std::move(*refresh);
  reply.token_type = std::move(*type);
  reply.expires_in = *expires;
  reply.scope = std::move(*scope);
  return reply;
}

}  // namespace

std::expected<std::string, std::string> check_granted_scope(std::string_view approved,
                                                            const std::optional<std::string>& granted) {
  const std::set<std::string> approved_words = words_of(approved);
  std::set<std::string> granted_words = granted ? words_of(*granted) : std::set<std::string>();
  // A reply that names no scope, or only white space, counts as granting what was approved.
  if (granted_words.empty()) granted_words = approved_words;
  bool accepted = true;
  for (const auto& word : approved_words) accepted = accepted && granted_words.contains(word);
  // The word "4" may be granted without being approved. With "1 3" approved, "3 1 4" passes and
  // gives "1 3"; "1" fails for lack of 3, and "1 3 5" fails because of 5.
  for (const auto& word : granted_words) accepted = accepted && (word == "4" || approved_words.contains(word));
  if (accepted) return join(approved_words, " ");
  // The text must begin with this sentence, because requires_longbridge_reauthorization recognizes
  // it by that beginning.
  return std::unexpected(std::string(kScopeMismatchSentence) + "; granted numeric scopes: " +
                         (granted_words.empty() ? std::string("none") : join(granted_words, ",")));
}

std::optional<OAuthTokenResponse> read_oauth_token_response(std::string_view body) {
  // A member given twice makes the reply invalid (the members of nested values are not looked at).
  std::set<std::string> seen;
  bool repeated = false;
  Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 is where the keys of the outermost object are reported. Repeats have to be caught
    // during parsing, since the finished object holds each key once.
    if (depth == 1 && event == Json::parse_event_t::key) {
      const std::string& key = parsed.get_ref<const std::string&>();
      for (const auto name : kTokenMembers) {
        if (key == name && !seen.insert(key).second) repeated = true;
      }
    }
    return true;
  };
  // The reply is five scalars at most; deeper nesting than a few levels is not a token reply.
  const Json value = Json::parse(body, watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated) return std::nullopt;
  std::array<const Json*, 5> values{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < kTokenMembers.size(); ++i) {
      auto found = value.find(kTokenMembers[i]);
      if (found != value.end()) values[i] = &*found;
    }
    // Access token, type and lifetime must be present in an object; the other two may be absent
    // and are then read as null.
    if (!values[0] || !values[2] || !values[3]) return std::nullopt;
  } else if (value.is_array()) {
    // An array carries the values by position, so it needs exactly five, with null standing for a
    // missing refresh token or scope.
    if (value.size() != 5) return std::nullopt;
    for (std::size_t i = 0; i < 5; ++i) values[i] = &value[i];
  } else {
    return std::nullopt;
  }
  return token_response_of(values);
}

bool is_complete_token_response(const OAuthTokenResponse& reply) {
  bool bearer = reply.token_type.size() == 6;
  for (std::size_t i = 0; bearer && i < 6; ++i) {
    const char c = reply.token_type[i];
    // Setting bit 0x20 turns an ASCII capital into its small letter: 'B' is 0x42 and becomes 0x62,
    // 'b'. The length was checked first, so the index stays inside the text.
    bearer = (c | 0x20) == "bearer"[i];
  }
  return bearer && !reply.access_token.empty() && reply.expires_in > 0;
}

std::size_t CallbackHeadReader::next_read_size() const {
  // The buffer must not grow beyond kMaxHead, or the subtraction would wrap round. That holds as
  // long as the caller feeds no more bytes than this function allowed.
  return std::min(kMaxRead, kMaxHead - buffer_.size());
}

CallbackHeadReader::Outcome CallbackHeadReader::feed(std::string_view bytes) {
  if (bytes.empty()) return Outcome::NotCallback;  // closed before a whole head
  buffer_.append(bytes);
  // Looked for before the size check, so a head that ends exactly at the limit is still judged.
  // The whole buffer is searched because the blank line may be split between two reads.
  if (buffer_.find("\r\n\r\n") != std::string::npos) return judge_head();
  if (next_read_size() == 0) return Outcome::NotCallback;  // the head does not fit
  return Outcome::Reading;
}

CallbackHeadReader::Outcome CallbackHeadReader::judge_head() {
  // Done before the split below, which steps through the line by character without checking
  // validity again.
  if (!base::is_valid_utf8(buffer_)) return Outcome::Failure;
  std::string_view line(buffer_);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // The words of the line, split at runs of white space.
  std::vector<std::string_view> words;
  // Stops after two words, as the protocol version is not needed. "GET /callback?code=a HTTP/1.1"
  // gives "GET" and "/callback?code=a".
  for (std::size_t at = 0; at < line.size() && words.size() < 2;) {
    const base::Utf8Step step = base::read_utf8(line, at);
    if (app::is_unicode_white_space(step.value)) {
      at += step.length;
      continue;
    }
    std::size_t end = at;
    while (end < line.size()) {
      const base::Utf8Step next = base::read_utf8(line, end);
      if (app::is_unicode_white_space(next.value)) break;
      end += next.length;
    }
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  if (words.empty() || words[0] != "GET") return Outcome::NotCallback;
  if (words.size() < 2) return Outcome::Failure;
  const std::string_view target = words[1];
  // The path has to end there or go on with a query, so "/callbacks" is not taken for the
  // callback.
  if (target != "/callback" && !target.starts_with("/callback?")) return Outcome::NotCallback;
  target_ = std::string(target);
  return Outcome::Callback;
}

std::string longbridge_callback_response(bool completed) {
  const std::string status = completed ? "200 OK" : "400 Bad Request";
  const std::string message = completed
                                  ? "Longbridge authorization completed. You can return to Kestrova Desktop."
                                  : "Longbridge authorization was not completed. Return to Kestrova Desktop and try again.";
  const std::string page =
      "<!doctype html><meta charset=\"utf-8\"><title>Kestrova Desktop</title><p>" + message + "</p>";
  // The length is counted in bytes from the finished page, so any change to the page has to be
  // made before this line.
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + page;
}

std::string longbridge_redirect_uri(std::uint16_t port) {
  // The path must stay the one that judge_head and check_longbridge_callback accept, and the host
  // must fit the IPv4 loopback listener.
  return "http://127.0.0.1:" + std::to_string(port) + "/callback";
}

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact length without padding: 1 byte gives 2 characters, 2 give 3, 3 give 4 and 32 give
  // 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[at]) << 16) |
                            (static_cast<unsigned char>(bytes[at + 1]) << 8) | static_cast<unsigned char>(bytes[at + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - at;
  // One or two bytes are left over and fill the high end of the 24-bit group. The single byte 0xFF
  // gives the indexes 63 and 48, so "_w", and no '=' is added.
  if (rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(bytes[at]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[at + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// None when the random source fails, so the sign-in ends instead of going on with a guessable
// value. Zero bytes give an empty text without asking the source.
std::optional<std::string> random_base64url_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (bytes > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    return std::nullopt;
  return base64url(raw);
}

std::string pkce_code_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash covers the verifier's encoded text, as it will be sent in the exchange, and not the
  // random bytes behind it.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::expected<std::string, std::string> build_longbridge_authorize_url(const app::LongbridgeOAuthConfig& config,
                                                                       std::string_view redirect_uri,
                                                                       std::string_view state,
                                                                       std::string_view code_challenge) {
  const auto invalid = [] { return std::unexpected(std::string("Longbridge authorization endpoint is invalid")); };
  const std::string& url = config.authorizeUrl;
  std::size_t host_at = 0;
  if (url.starts_with("https://")) {
    host_at = 8;
  } else if (url.starts_with("http://")) {
    host_at = 7;
  } else {
    return invalid();
  }
  const std::size_t host_end = url.find_first_of("/?#", host_at);
  // The authority runs up to the first '/', '?' or '#', or to the end of the URL. User
  // information, a missing host and a bare port are refused.
  const std::string_view authority = std::string_view(url).substr(host_at, host_end - host_at);
  if (authority.empty() || authority.starts_with(':') || authority.find('@') != std::string_view::npos) return invalid();
  for (const char c : url) {
    // Lets through printable ASCII only, so spaces, control characters and raw non-ASCII bytes
    // cannot reach the browser opener.
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return invalid();
  }
  const std::size_t fragment_at = url.find('#');
  // The fragment is set aside because parameters added after '#' would not be sent to the server.
  // It goes back on at the end.
  std::string base = url.substr(0, fragment_at);
  const std::string fragment = fragment_at == std::string::npos ? "" : url.substr(fragment_at);
  const std::string pairs = form_body({{"response_type", "code"},
                                       {"client_id", config.clientId},
                                       {"redirect_uri", std::string(redirect_uri)},
                                       {"state", std::string(state)},
                                       {"code_challenge", std::string(code_challenge)},
                                       {"code_challenge_method", "S256"}});
  const std::size_t query_at = base.find('?');
  // Picks the separator: a base ending in "/a" gets '?', "/a?x=1" gets '&', and "/a?" or "/a?x=1&"
  // gets nothing.
  if (query_at == std::string::npos) {
    base += '?';
  } else if (query_at + 1 < base.size() && !base.ends_with('&')) {
    base += '&';
  }
  return base + pairs + fragment;
}

std::expected<std::string, std::string> check_longbridge_callback(std::string_view target,
                                                                  std::string_view expected_state) {
  // The target as the path and query of a URL on the loopback callback address.
  if (!target.starts_with('/')) return std::unexpected(std::string("Longbridge OAuth callback is invalid"));
  for (const char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return std::unexpected(std::string("Longbridge OAuth callback is invalid"));
  }
  const std::string_view without_fragment = target.substr(0, target.find('#'));
  const std::size_t query_at = without_fragment.find('?');
  const std::string_view path = without_fragment.substr(0, query_at);
  if (path != "/callback") return std::unexpected(std::string("Longbridge OAuth callback path is invalid"));
  std::map<std::string, std::string> pairs;
  if (query_at != std::string_view::npos) {
    std::string_view query = without_fragment.substr(query_at + 1);
    while (!query.empty()) {
      const std::size_t end = query.find('&');
      const std::string_view pair = query.substr(0, end);
      if (!pair.empty()) {
        const std::size_t eq = pair.find('=');
        // A name given twice keeps its last value, and a name without '=' gets an empty one.
        // Splitting comes before decoding, so an encoded '&' or '=' stays part of its value.
        pairs[openapi::form_decode(pair.substr(0, eq))] =
            eq == std::string_view::npos ? std::string() : openapi::form_decode(pair.substr(eq + 1));
      }
      if (end == std::string_view::npos) break;
      query.remove_prefix(end + 1);
    }
  }
  const auto state = pairs.find("state");
  // Checked before the error and the code, so a callback from elsewhere cannot end this sign-in by
  // carrying an error. The sign-in loop compares this exact text to keep waiting.
  if (state == pairs.end() || state->second != expected_state)
    return std::unexpected(std::string("Longbridge OAuth state mismatch"));
  if (pairs.contains("error")) return std::unexpected(std::string("Longbridge OAuth authorization was not approved"));
  const auto code = pairs.find("code");
  if (code == pairs.end() || code->second.empty())
    return std::unexpected(std::string("Longbridge OAuth callback is missing a code"));
  return code->second;
}

}  // namespace kestrova::longbridge
