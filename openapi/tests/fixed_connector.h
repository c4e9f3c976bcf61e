#pragma once
// A quote context's connector that hands out one fixed one-time password and a fixed quote server URL
// (a fake's), for tests and benchmarks that need no HTTP side.
#include <expected>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "openapi/quote_context.h"

namespace kestrova::openapi::testing {

class FixedConnector final : public QuoteConnector {
 public:
  explicit FixedConnector(std::string url, std::string otp = "otp-1") : url_(std::move(url)), otp_(std::move(otp)) {}
  boost::asio::awaitable<std::expected<std::string, OpenApiError>> request_otp() override { co_return otp_; }
  boost::asio::awaitable<bool> credentials_are_us() override { co_return false; }
  boost::asio::awaitable<std::string> quote_ws_url() override { co_return url_; }

 private:
  std::string url_;
  std::string otp_;
};

}  // namespace kestrova::openapi::testing
