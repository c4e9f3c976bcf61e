#include "longbridge/sign_in_rules.h"

#include <array>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "app/unicode.h"
#include "base/utf8.h"
#include "longbridge/session.h"

namespace kestrova::longbridge {
namespace {

using Json = nlohmann::json;

// The words of a text split at runs of Unicode white space, each once.
std::set<std::string> words_of(std::string_view text) {
  std::set<std::string> words;
  std::string word;
  for (std::size_t at = 0; at < text.size();) {
    const base::Utf8Step step = base::read_utf8(text, at);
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

std::optional<std::int64_t> read_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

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
  if (granted_words.empty()) granted_words = approved_words;
  bool accepted = true;
  for (const auto& word : approved_words) accepted = accepted && granted_words.contains(word);
  for (const auto& word : granted_words) accepted = accepted && (word == "4" || approved_words.contains(word));
  if (accepted) return join(approved_words, " ");
  return std::unexpected(std::string(kScopeMismatchSentence) + "; granted numeric scopes: " +
                         (granted_words.empty() ? std::string("none") : join(granted_words, ",")));
}

std::optional<OAuthTokenResponse> read_oauth_token_response(std::string_view body) {
  // A member given twice makes the reply invalid (the members of nested values are not looked at).
  std::set<std::string> seen;
  bool repeated = false;
  Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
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
    if (!values[0] || !values[2] || !values[3]) return std::nullopt;
  } else if (value.is_array()) {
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
    bearer = (c | 0x20) == "bearer"[i];
  }
  return bearer && !reply.access_token.empty() && reply.expires_in > 0;
}

std::size_t CallbackHeadReader::next_read_size() const {
  return std::min(kMaxRead, kMaxHead - buffer_.size());
}

CallbackHeadReader::Outcome CallbackHeadReader::feed(std::string_view bytes) {
  if (bytes.empty()) return Outcome::NotCallback;  // closed before a whole head
  buffer_.append(bytes);
  if (buffer_.find("\r\n\r\n") != std::string::npos) return judge_head();
  if (next_read_size() == 0) return Outcome::NotCallback;  // the head does not fit
  return Outcome::Reading;
}

CallbackHeadReader::Outcome CallbackHeadReader::judge_head() {
  if (!base::is_valid_utf8(buffer_)) return Outcome::Failure;
  std::string_view line(buffer_);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // The words of the line, split at runs of white space.
  std::vector<std::string_view> words;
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
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + page;
}

}  // namespace kestrova::longbridge
