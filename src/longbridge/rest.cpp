/*
 * Sends one authorized request to the broker and reduces what comes back to decoded JSON or an
 * error text. The GET helper fills in the request, the sender turns it into an HTTP message and
 * awaits the bounded exchange, and the judge, which does no I/O, maps status and body to the
 * outcome. The caller supplies the texts, so the same judging serves different request kinds.
 */
#include "longbridge/rest.h"

#include "longbridge/session.h"

namespace kestrova::longbridge {

std::expected<Json, std::string> judge_longbridge_reply(const RestReply& reply, const RestTexts& texts) {
  // The status is empty when no reply head arrived, so this has to be ruled out before the value
  // is read.
  if (!reply.status) return std::unexpected(std::string(texts.request_failed));
  const std::uint16_t status = *reply.status;
  if (status == 401) return std::unexpected(std::string(kReauthorizationRequired));
  if (status >= 200 && status <= 299) {
    // A head can arrive without its whole body, so even a 200 may fail here.
    if (!reply.body) return std::unexpected(std::string(texts.response_invalid));
    auto decoded = decode_longbridge_json(*reply.body);
    if (!decoded) return std::unexpected(std::string(texts.response_invalid));
    return std::move(*decoded);
  }
  return std::unexpected(std::string(texts.returned_http) + std::to_string(status));
}

boost::asio::awaitable<std::expected<Json, std::string>> send_longbridge_request(const HttpAccess& access,
                                                                                 LongbridgeRestRequest request,
                                                                                 RestTexts texts) {
  HttpRequest http;
  http.method = std::move(request.method);
  // The base and the path are joined as they are: nothing inserted, nothing escaped.
  http.url = request.api_base + request.path;
  http.headers.emplace_back("authorization", "Bearer " + request.access_token);
  http.headers.emplace_back("accept", "application/json");
  if (request.json_body) {
    http.headers.emplace_back("content-type", "application/json");
    http.body = std::move(request.json_body);
  }
  auto reply = co_await send_bounded(access, std::move(http));
  // An error from the exchange itself is passed on in its own words, while a reply without a
  // status goes on to be judged with the caller's texts.
  if (!reply) co_return std::unexpected(reply.error());
  co_return judge_longbridge_reply(*reply, texts);
}

boost::asio::awaitable<std::expected<Json, std::string>> longbridge_authorized_get(const HttpAccess& access,
                                                                                   std::string api_base,
                                                                                   std::string access_token,
                                                                                   std::string path) {
  // Arguments of an awaited call are named first: GCC 12 mishandles temporaries in co_await operands.
  LongbridgeRestRequest request{"GET", std::move(api_base), std::move(access_token), std::move(path), std::nullopt};
  auto reply = co_await send_longbridge_request(access, std::move(request), kGetTexts);
  co_return reply;
}

}  // namespace kestrova::longbridge
