#pragma once
// Placing and cancelling one child order over the broker's REST API: the submission body built from
// a planned child (its remark names the child, its client request id is a digest of the build
// channel, the intent and the child, so a resubmission of the same body stays idempotent), the
// submission and its reply, and the cancellation by order id.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/broker_services.h"
#include "ibkr/longbridge_plan.h"
#include "longbridge/http.h"
#include "longbridge/reply_values.h"

namespace kestrova::longbridge {

inline constexpr const char* kSubmissionRequestFailed = "Longbridge order submission request failed";
inline constexpr const char* kSubmissionResponseInvalid = "Longbridge order submission response is invalid";
inline constexpr const char* kSubmissionReturnedHttp = "Longbridge order submission returned HTTP ";
inline constexpr const char* kOrderIdMissing = "Longbridge order response is missing order_id";
inline constexpr const char* kOrderIdInvalid = "Longbridge order response has an invalid order_id";
inline constexpr const char* kOrderPath = "/v1/trade/order";

// The submission body; every field is text, written in this order.
struct LongbridgeOrderRequest {
  std::string symbol;  // "SPY.US"
  std::string order_type;
  std::optional<std::string> submitted_price;
  std::string submitted_quantity;
  std::string side;
  std::string outside_rth;
  std::string time_in_force;
  std::string remark;
  std::string client_request_id;
  bool operator==(const LongbridgeOrderRequest&) const = default;
};

// "Kestrova " followed by the child id.
std::string longbridge_child_remark(std::string_view child_id);

// Lower-case hexadecimal SHA-256 of channel, 0, intent id, 0, child id.
std::string longbridge_client_request_id(std::string_view channel, std::string_view intent_id,
                                         std::string_view child_id);

// The body of one child, or "Longbridge child order is invalid", "Longbridge child order side is
// invalid", "The U.S. trading session is closed" (checked in that order).
std::expected<LongbridgeOrderRequest, std::string> build_longbridge_order(std::string_view intent_id,
                                                                          const ibkr::LongbridgeChildOrder& child);

std::string serialize_longbridge_order_request(const LongbridgeOrderRequest& request);
std::string serialize_longbridge_cancel_request(std::string_view order_id);

// One POST of the body (never repeated here): the decoded 2xx reply whatever it holds, or the
// submission's texts.
boost::asio::awaitable<std::expected<Json, std::string>> submit_longbridge_order(const HttpAccess& access,
                                                                                 std::string access_token,
                                                                                 std::string api_base, std::string path,
                                                                                 LongbridgeOrderRequest request);

// The broker's order id from an accepted submission's reply.
std::expected<std::string, std::string> parse_longbridge_submit_reply(const Json& reply);

// DELETE of the order; success, or the cancellation's texts.
boost::asio::awaitable<std::expected<void, std::string>> cancel_longbridge_order(const HttpAccess& access,
                                                                                 app::LongbridgeOAuthConfig config,
                                                                                 app::LongbridgeSession session,
                                                                                 std::string order_id);

}  // namespace kestrova::longbridge
