#pragma once
// The broker's REST API as the integration reaches it: every request on a client of its own, bounded
// by 10 seconds in all, with the session's access token; replies judged in one order (no reply head,
// 401, 2xx with a JSON body, any other status), each request kind with its own texts.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "longbridge/http.h"
#include "longbridge/reply_values.h"

namespace kestrova::longbridge {

// The texts of one request kind: no reply head, an unreadable 2xx body, and a refused status (the
// status code follows it).
struct RestTexts {
  std::string_view request_failed;
  std::string_view response_invalid;
  std::string_view returned_http;
};

// Every GET (account, positions, order detail, today's orders).
inline constexpr RestTexts kGetTexts{"Longbridge account request failed", "Longbridge account response is invalid",
                                     "Longbridge account request returned HTTP "};

// What came back within the limit: the status once a reply head arrived, the whole body once read.
using RestReply = HttpReply;

// The decoded body of a 2xx reply, or the kind's text: no head → request_failed; 401 →
// "Longbridge OAuth reauthorization is required"; 2xx with no whole body or a body that is not JSON →
// response_invalid; any other status → returned_http and the code.
std::expected<Json, std::string> judge_longbridge_reply(const RestReply& reply, const RestTexts& texts);

// One request: "authorization: Bearer <token>" and "accept: application/json", the JSON body (with
// its content type) when given, to the API base followed directly by the path.
struct LongbridgeRestRequest {
  std::string method;
  std::string api_base;
  std::string access_token;
  std::string path;
  std::optional<std::string> json_body;
};

boost::asio::awaitable<std::expected<Json, std::string>> send_longbridge_request(const HttpAccess& access,
                                                                                 LongbridgeRestRequest request,
                                                                                 RestTexts texts);

// GET with the texts of every GET; the decoded body, its envelope unchecked.
boost::asio::awaitable<std::expected<Json, std::string>> longbridge_authorized_get(const HttpAccess& access,
                                                                                   std::string api_base,
                                                                                   std::string access_token,
                                                                                   std::string path);

}  // namespace kestrova::longbridge
