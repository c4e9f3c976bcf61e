#include "longbridge/rest.h"

#include "longbridge/session.h"

namespace kestrova::longbridge {

std::expected<Json, std::string> judge_longbridge_reply(const RestReply& reply, const RestTexts& texts) {
  if (!reply.status) return std::unexpected(std::string(texts.request_failed));
  const std::uint16_t status = *reply.status;
  if (status == 401) return std::unexpected(std::string(kReauthorizationRequired));
  if (status >= 200 && status <= 299) {
    if (!reply.body) return std::unexpected(std::string(texts.response_invalid));
    auto decoded = decode_longbridge_json(*reply.body);
    if (!decoded) return std::unexpected(std::string(texts.response_invalid));
    return std::move(*decoded);
  }
  return std::unexpected(std::string(texts.returned_http) + std::to_string(status));
}

}  // namespace kestrova::longbridge
