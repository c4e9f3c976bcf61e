/*
 * Classifies credentials as US or not by a text prefix; key mode answers from the stored texts at
 * once, while OAuth mode first awaits a token and puts it to the same test.
 */
#include "openapi/data_center.h"

namespace kestrova::openapi {

bool credential_is_us(std::string_view credential) {
  // "Bearer us_x" and "us_x" give true, "Bearer Bearer us_x" gives false.
  if (credential.size() >= 7 && credential.starts_with("Bearer ")) credential.remove_prefix(7);
  return credential.starts_with("us_");
}

bool any_credential_is_us(const std::vector<std::string_view>& credentials) {
  for (auto c : credentials) {
    if (credential_is_us(c)) return true;
  }
  return false;
}

boost::asio::awaitable<bool> credentials_are_us(const Credentials& credentials, QuoteLog* log) {
  if (const auto* keys = std::get_if<KeyCredentials>(&credentials)) {
    co_return credential_is_us(keys->app_key) || credential_is_us(keys->access_token) || credential_is_us(keys->app_secret);
  }
  auto token = co_await oauth_access_token(std::get<OAuthHandle>(credentials), log);
  co_return token && credential_is_us(*token);
}

}  // namespace kestrova::openapi
