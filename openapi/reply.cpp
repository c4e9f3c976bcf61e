/*
 * Turns JSON reply text into typed records and prints those records as one-line debug texts. Each
 * reader hands its text to json::read_with with a body that fills a fresh record through
 * read_record. The list of keys, the list of flags and the switch on the key's index run in
 * parallel, so a key added, dropped or moved must change in all three places. A failure anywhere
 * in the body reaches the caller as the error alone, so no half-filled record gets out.
 */
#include "openapi/reply.h"

#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "base/debug_text.h"
#include "openapi/json_reader.h"

namespace kestrova::openapi {
namespace {

using json::Reader;

// Both bounds go to read_i64 before each narrowing cast, so the cast to std::int32_t cannot change
// the number: 2147483647 passes, 2147483648 is out of range.
constexpr std::int64_t kI32Min = -2147483648LL;
constexpr std::int64_t kI32Max = 2147483647LL;

// The null test has to come first, because read_string expects a string. A null member and an
// absent one both end up as none, since the record starts with the field empty.
std::optional<std::string> optional_string(Reader& r) {
  if (r.take_null()) return std::nullopt;
  return r.read_string();
}

std::string lower_full(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// For readers whose callers get only the error; the path that the reader recorded is dropped here.
// The value may be dereferenced only after the failure test.
template <class T, class Body>
std::expected<T, JsonDecodeError> plain(std::string_view text, Body body) {
  auto outcome = json::read_with<T>(text, body);
  if (outcome.failure) return std::unexpected(std::move(outcome.failure->error));
  return std::move(*outcome.value);
}

// Same as plain, but the keys at which reading stopped travel with the error, so a caller can tell
// which member of the token endpoint's reply was bad.
template <class T, class Body>
std::expected<T, ReplyReadError> with_path(std::string_view text, Body body) {
  auto outcome = json::read_with<T>(text, body);
  if (outcome.failure) return std::unexpected(ReplyReadError{std::move(outcome.failure->error), std::move(outcome.failure->path)});
  return std::move(*outcome.value);
}

// An absent value prints as None and an empty one as Some of a quoted empty text, so the two stay
// distinct in the output.
std::string opt(const std::optional<std::string>& v) { return v ? "Some(" + base::debug_quote(*v) + ")" : "None"; }

}  // namespace

std::expected<OpenApiResponse, JsonDecodeError> read_openapi_response(std::string_view body) {
  return plain<OpenApiResponse>(body, [](Reader& r) {
    OpenApiResponse out;
    r.read_record({{"code", "message", "data"},
                   {true, true, false},
                   [&](std::size_t i) {
                     switch (i) {
                       case 0: out.code = static_cast<std::int32_t>(r.read_i64(kI32Min, kI32Max, "i32")); break;
                       case 1: out.message = r.read_string(); break;
                       case 2:
                         if (r.take_null()) {
                           out.data.reset();
                         } else {
                           // The value is kept unparsed, because its shape depends on the request.
                           // Copying it into a string lets the reply outlive the body it was read
                           // from.
                           out.data = std::string(r.read_raw());
                         }
                         break;
                     }
                   }});
    r.expect_end();
    return out;
  });
}

// Takes the text that an envelope holds in data. Here null gets no special treatment, because no
// field of this record can be none.
std::expected<OtpResponse, JsonDecodeError> read_otp_response(std::string_view data) {
  return plain<OtpResponse>(data, [](Reader& r) {
    OtpResponse out;
    r.read_record({{"otp", "limit", "online"},
                   {true, true, true},
                   [&](std::size_t i) {
                     switch (i) {
                       case 0: out.otp = r.read_string(); break;
                       case 1: out.limit = static_cast<std::int32_t>(r.read_i64(kI32Min, kI32Max, "i32")); break;
                       case 2: out.online = static_cast<std::int32_t>(r.read_i64(kI32Min, kI32Max, "i32")); break;
                     }
                   }});
    r.expect_end();
    return out;
  });
}

std::expected<OAuthTokenReply, ReplyReadError> read_oauth_token_reply(std::string_view body) {
  return with_path<OAuthTokenReply>(body, [](Reader& r) {
    OAuthTokenReply out;
    r.read_record({{"access_token", "token_type", "expires_in", "refresh_token", "scope"},
                   {true, true, false, false, false},
                   [&](std::size_t i) {
                     switch (i) {
                       case 0: out.access_token = r.read_string(); break;
                       case 1: {
                         // The token type is matched without regard to case: "Bearer" and "BEARER"
                         // both give token_type::Bearer. An unknown type keeps only its lower-case
                         // form, so the spelling received is lost.
                         std::string lower = lower_full(r.read_string());
                         if (lower == "bearer") {
                           out.token_type = token_type::Bearer{};
                         } else if (lower == "mac") {
                           out.token_type = token_type::Mac{};
                         } else {
                           out.token_type = token_type::Extension{lower};
                         }
                         break;
                       }
                       case 2:
                         if (r.take_null()) {
                           out.expires_in.reset();
                         } else {
                           out.expires_in = r.read_u64();
                         }
                         break;
                       case 3: out.refresh_token = optional_string(r); break;
                       case 4: {
                         auto text = optional_string(r);
                         if (!text) {
                           out.scope.reset();
                           break;
                         }
                         // Splits at each single space and keeps empty words. "a b" pushes "a"
                         // from 0, moves start to 2, finds no further space and pushes "b". Two
                         // spaces in a row give an empty word between them, and an empty text
                         // gives a list with one empty word, not none.
                         std::vector<std::string> words;
                         std::size_t start = 0;
                         for (;;) {
                           auto space = text->find(' ', start);
                           words.push_back(text->substr(start, space == std::string::npos ? std::string::npos : space - start));
                           if (space == std::string::npos) break;
                           start = space + 1;
                         }
                         out.scope = std::move(words);
                         break;
                       }
                     }
                   }});
    return out;
  });
}

std::expected<OAuthErrorReply, ReplyReadError> read_oauth_error_reply(std::string_view body) {
  return with_path<OAuthErrorReply>(body, [](Reader& r) {
    OAuthErrorReply out;
    r.read_record({{"error", "error_description", "error_uri"},
                   {true, false, false},
                   [&](std::size_t i) {
                     switch (i) {
                       case 0: {
                         out.error_text = r.read_string();
                         const auto& t = out.error_text;
                         // The comparison is exact, case included, unlike the token type's:
                         // "Invalid_Grant" becomes Extension. The received text stays in
                         // error_text for known codes too. Since t refers to that field, it must
                         // be filled before this line.
                         out.error = t == "invalid_request"          ? OAuthErrorCode::InvalidRequest
                                     : t == "invalid_client"         ? OAuthErrorCode::InvalidClient
                                     : t == "invalid_grant"          ? OAuthErrorCode::InvalidGrant
                                     : t == "unauthorized_client"    ? OAuthErrorCode::UnauthorizedClient
                                     : t == "unsupported_grant_type" ? OAuthErrorCode::UnsupportedGrantType
                                     : t == "invalid_scope"          ? OAuthErrorCode::InvalidScope
                                                                     : OAuthErrorCode::Extension;
                         break;
                       }
                       case 1: out.error_description = optional_string(r); break;
                       case 2: out.error_uri = optional_string(r); break;
                     }
                   }});
    return out;
  });
}

std::string describe(const OpenApiResponse& r) {
  return "OpenApiResponse { code: " + std::to_string(r.code) + ", message: " + base::debug_quote(r.message) +
         ", data: " + opt(r.data) + " }";
}

std::string describe(const OtpResponse& r) {
  return "OtpResponse { otp: " + base::debug_quote(r.otp) + ", limit: " + std::to_string(r.limit) +
         ", online: " + std::to_string(r.online) + " }";
}

std::string describe(const OAuthTokenReply& r) {
  std::string type = std::visit(
      [](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, token_type::Bearer>) return "Bearer";
        else if constexpr (std::is_same_v<T, token_type::Mac>) return "Mac";
        else return "Extension(" + base::debug_quote(t.text) + ")";
      },
      r.token_type);
  std::string scope = "None";
  if (r.scope) {
    scope = "Some([";
    // The separator goes before each word but the first, so the words "a" and "b" print as
    // Some(["a", "b"]).
    for (std::size_t i = 0; i < r.scope->size(); ++i) scope += (i ? ", " : "") + base::debug_quote((*r.scope)[i]);
    scope += "])";
  }
  return "OAuthTokenReply { access_token: " + base::debug_quote(r.access_token) + ", token_type: " + type +
         ", expires_in: " + (r.expires_in ? "Some(" + std::to_string(*r.expires_in) + ")" : std::string("None")) +
         ", refresh_token: " + opt(r.refresh_token) + ", scope: " + scope + " }";
}

std::string describe(const OAuthErrorReply& r) {
  // Indexed by the enumerator's number, so the order must match OAuthErrorCode. Extension is the
  // last enumerator and has no entry here; it is handled before the lookup and prints the received
  // text instead. A new code must go before Extension, with its name at the same place in this
  // array.
  static const char* names[] = {"InvalidRequest", "InvalidClient", "InvalidGrant", "UnauthorizedClient",
                                "UnsupportedGrantType", "InvalidScope"};
  std::string code = r.error == OAuthErrorCode::Extension ? "Extension(" + base::debug_quote(r.error_text) + ")"
                                                          : names[static_cast<int>(r.error)];
  return "OAuthErrorReply { error: " + code + ", error_description: " + opt(r.error_description) +
         ", error_uri: " + opt(r.error_uri) + " }";
}

}  // namespace kestrova::openapi
