/*
 * Implements the account requests in two styles. The one-shot requests send a question on a shared
 * channel, wait for one answer and convert it. The streams send a subscribe message and return a
 * TypedSubscription that carries an item decoder and a cancel encoder, both defined here. The item
 * decoders choose by message type and leave the payload to the *_from_proto functions, which
 * reject a message that is not protobuf and pass on decode failures as TwsError.
 */
#include "tws/requests/accounts.h"

#include "tws/codec/notices.h"
#include "tws/codec/proto_decode.h"
#include "tws/codec/requests.h"
#include "tws/connection/client.h"
#include "tws/requests/conversions.h"
#include "tws/requests/numbers.h"
#include "tws/requests/one_shot.h"

namespace kestrova::tws {
namespace {

using IM = IncomingMessageId;
using OM = OutgoingMessageId;

// Counts the repeats after the first attempt, so a request is sent at most four times.
constexpr int kOneShotRepeats = 3;
constexpr std::int64_t kEarliestSecond = -377705116800;  // -9999-01-01T00:00:00Z
constexpr std::int64_t kLatestSecond = 253402300799;     // 9999-12-31T23:59:59Z

// One question on a shared channel, asked again after a connection reset, with one deadline for
// every attempt.
template <class Result, class Convert>
std::expected<Result, TwsError> one_shot_shared_request(TwsApiClient& client, OutgoingMessageId kind, Convert convert,
                                                        std::expected<Result, TwsError> when_closed,
                                                        std::string_view what, std::chrono::milliseconds time_limit) {
  // Created outside the loop so that all attempts draw on the same time limit; inside it, each
  // reset would start the clock again.
  const OneShotWait wait(time_limit, what);
  for (int attempt = 0;; ++attempt) {
    // The subscription lives inside this lambda, so it is destroyed before the next attempt sends
    // its request.
    std::expected<Result, TwsError> result = [&]() -> std::expected<Result, TwsError> {
      auto subscription = client.message_bus().send_shared_request(kind, encode_request_without_body(kind));
      // A failure to send goes through the same check below as a failure to receive, so a
      // connection reset at this point is repeated as well.
      if (!subscription) return std::unexpected(subscription.error());
      for (;;) {
        // The result has three levels: an error from the wait itself, an empty value when the
        // channel closed without an answer, and an item. The closed case returns what the caller
        // chose in when_closed.
        auto next = wait.next(*subscription);
        if (!next) return std::unexpected(next.error());
        if (!*next) return when_closed;
        // A notice is not the answer, so the wait goes on.
        if ((*next)->as_notice()) continue;
        if (const auto* error = (*next)->as_error()) return std::unexpected(*error);
        // Notices and errors have been dealt with above, so the item is taken to be a response and
        // dereferenced without a check.
        return convert(*(*next)->as_response());
      }
    }();
    // Only a connection reset is repeated. Attempts 0, 1 and 2 may go round again; attempt 3
    // returns the reset to the caller. Time-outs, server errors and conversion failures are
    // returned at once.
    if (!result && result.error().template is<TwsError::ConnectionReset>() && attempt < kOneShotRepeats) continue;
    return result;
  }
}

// The items of a per-account stream: its values, its end marker, and the server's error.
template <class Update, class Convert>
std::expected<Update, TwsError> decode_value_or_end(const ResponseMessage& message, IncomingMessageId value_kind,
                                                    IncomingMessageId end_kind, Convert convert) {
  // The type is checked before any payload is read, so an error or end marker never reaches
  // convert. A type that is neither of these nor the expected value is an error rather than being
  // skipped.
  const auto kind = response_message_type(message);
  if (kind == IM::Error) return std::unexpected(error_message_to_tws_error(message));
  if (kind == end_kind) return Update{typename Update::End{}};
  if (kind != value_kind) return std::unexpected(unexpected_response(message));
  auto entry = convert(message);
  if (!entry) return std::unexpected(entry.error());
  // The type of the entry selects the alternative of the update's variant, which lets one template
  // serve both "multi" streams.
  return Update{std::move(*entry)};
}

}  // namespace

// ---- one-shot requests ----

std::vector<std::string> split_account_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // For "A,,B," the commas are found at 1, 2 and 4, so A and B are kept and the empty piece at 2
  // is dropped. After the last comma start is 5, the size of the text; that final piece is empty
  // too, and start becomes 6, which ends the loop.
  while (start <= text.size()) {
    // With no comma left, find returns npos, and the minimum turns that into the end of the text
    // so that the last piece is cut correctly.
    const std::size_t at = std::min(text.find(',', start), text.size());
    if (at > start) out.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
  return out;
}

// A message without an account list is a success with no accounts, not an error.
std::expected<std::vector<std::string>, TwsError> managed_accounts_from_proto(const ResponseMessage& message) {
  if (!message.is_protobuf()) return std::unexpected(unexpected_response(message));
  auto decoded = decode_managed_accounts_message(message.body());
  if (!decoded) return std::unexpected(TwsError(decoded.error()));
  return split_account_list(decoded->accounts_list.value_or(std::string()));
}

std::expected<std::chrono::sys_seconds, TwsError> current_time_from_proto(const ResponseMessage& message) {
  if (!message.is_protobuf()) return std::unexpected(unexpected_response(message));
  auto decoded = decode_current_time_message(message.body());
  if (!decoded) return std::unexpected(TwsError(decoded.error()));
  // A missing time is read as 0 and therefore gives 1970-01-01T00:00:00Z instead of an error.
  const std::int64_t seconds = decoded->current_time.value_or(0);
  // Both limits are themselves accepted. A value outside them becomes a parse error that names the
  // field, so callers never see a date beyond four-digit years.
  if (seconds < kEarliestSecond || seconds > kLatestSecond) {
    return std::unexpected(TwsError(TwsError::Parse{0, "current_time", "timestamp was not in range"}));
  }
  return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

// If the channel closes before an answer, the result is an empty list. A caller therefore cannot
// tell that case from a server that reports no accounts.
std::expected<std::vector<std::string>, TwsError> tws_managed_accounts(TwsApiClient& client,
                                                                       std::chrono::milliseconds time_limit) {
  return one_shot_shared_request<std::vector<std::string>>(client, OM::RequestManagedAccounts,
                                                           managed_accounts_from_proto, std::vector<std::string>{},
                                                           "the managed accounts", time_limit);
}

// Unlike the account list, a time has no sensible empty value, so a channel that closes early
// gives UnexpectedEndOfStream.
std::expected<std::chrono::sys_seconds, TwsError> tws_server_time(TwsApiClient& client,
                                                                  std::chrono::milliseconds time_limit) {
  return one_shot_shared_request<std::chrono::sys_seconds>(
      client, OM::RequestCurrentTime, current_time_from_proto,
      std::unexpected(TwsError(TwsError::UnexpectedEndOfStream{})), "the server time", time_limit);
}

// ---- record conversions ----

std::expected<AccountValueEntry, TwsError> account_value_from_proto(const ResponseMessage& message) {
  // The text form of the message is not supported here; it is reported as an unexpected response
  // before the body is touched.
  if (!message.is_protobuf()) return std::unexpected(unexpected_response(message));
  auto decoded = decode_account_value_message(message.body());
  if (!decoded) return std::unexpected(TwsError(decoded.error()));
  // The account is handed over as an optional, while the other three fields become plain strings
  // through text_of.
  return AccountValueEntry{text_of(decoded->key), text_of(decoded->value), text_of(decoded->currency),
                           decoded->account_name};
}

std::expected<PortfolioValueEntry, TwsError> portfolio_value_from_proto(const ResponseMessage& message) {
  if (!message.is_protobuf()) return std::unexpected(unexpected_response(message));
  auto decoded = decode_portfolio_value_message(message.body());
  if (!decoded) return std::unexpected(TwsError(decoded.error()));
  PortfolioValueEntry out;
  auto contract = contract_or_default(decoded->contract);
  // A contract that cannot be converted rejects the whole record, unlike an unreadable position,
  // which is only noted.
  if (!contract) return std::unexpected(contract.error());
  out.contract = std::move(*contract);
  out.account = decoded->account_name;
  // An unreadable position does not fail the record: the value is 0 and "position" is added to
  // unreadable_fields. Check that list before trusting a zero position.
  out.position = read_quantity_field(decoded->position, "position", out.unreadable_fields);
  // Amounts the server left out become 0, so a missing price and a price of zero look the same in
  // the record.
  out.market_price = decoded->market_price.value_or(0);
  out.market_value = decoded->market_value.value_or(0);
  out.average_cost = decoded->average_cost.value_or(0);
  out.unrealized_pnl = decoded->unrealized_pnl.value_or(0);
  out.realized_pnl = decoded->realized_pnl.value_or(0);
  return out;
}

// Follows the same rules as portfolio_value_from_proto: a bad contract fails the record, an
// unreadable position is listed in unreadable_fields, and a missing average cost becomes 0. The
// account is a plain string here, not an optional.
std::expected<PositionMultiEntry, TwsError> position_multi_from_proto(const ResponseMessage& message) {
  if (!message.is_protobuf()) return std::unexpected(unexpected_response(message));
  auto decoded = decode_position_multi_message(message.body());
  if (!decoded) return std::unexpected(TwsError(decoded.error()));
  PositionMultiEntry out;
  auto contract = contract_or_default(decoded->contract);
  if (!contract) return std::unexpected(contract.error());
  out.contract = std::move(*contract);
  out.account = text_of(decoded->account);
  out.model_code = text_of(decoded->model_code);
  out.position = read_quantity_field(decoded->position, "position", out.unreadable_fields);
  out.average_cost = decoded->avg_cost.value_or(0);
  return out;
}

// All five fields are text and pass through text_of, so the value is not parsed as a number and a
// malformed one does not fail here.
std::expected<AccountMultiValueEntry, TwsError> account_update_multi_from_proto(const ResponseMessage& message) {
  if (!message.is_protobuf()) return std::unexpected(unexpected_response(message));
  auto decoded = decode_account_update_multi_message(message.body());
  if (!decoded) return std::unexpected(TwsError(decoded.error()));
  return AccountMultiValueEntry{text_of(decoded->account), text_of(decoded->model_code), text_of(decoded->key),
                                text_of(decoded->value), text_of(decoded->currency)};
}

// ---- item decoders ----

std::expected<AccountUpdate, TwsError> decode_account_update_item(const ResponseMessage& message) {
  // This stream has three kinds of data besides the end marker, so it needs its own switch instead
  // of decode_value_or_end.
  switch (response_message_type(message)) {
    case IM::Error:
      return std::unexpected(error_message_to_tws_error(message));
    case IM::AccountValue: {
      auto entry = account_value_from_proto(message);
      if (!entry) return std::unexpected(entry.error());
      return AccountUpdate{std::move(*entry)};
    }
    case IM::PortfolioValue: {
      auto entry = portfolio_value_from_proto(message);
      if (!entry) return std::unexpected(entry.error());
      return AccountUpdate{std::move(*entry)};
    }
    case IM::AccountUpdateTime: {
      // The update time has no conversion function of its own, so the protobuf check and the
      // decode that the other cases delegate are done in place.
      if (!message.is_protobuf()) return std::unexpected(unexpected_response(message));
      auto decoded = decode_account_update_time_message(message.body());
      if (!decoded) return std::unexpected(TwsError(decoded.error()));
      return AccountUpdate{AccountUpdate::UpdateTime{text_of(decoded->time_stamp)}};
    }
    // The end marker is recognised by its type alone; its body is not read.
    case IM::AccountDownloadEnd:
      return AccountUpdate{AccountUpdate::End{}};
    default:
      return std::unexpected(unexpected_response(message));
  }
}

// Supplies the message types and the conversion for positions; the order of the checks is that of
// decode_value_or_end.
std::expected<PositionMultiUpdate, TwsError> decode_positions_multi_item(const ResponseMessage& message) {
  return decode_value_or_end<PositionMultiUpdate>(message, IM::PositionMulti, IM::PositionMultiEnd,
                                                  position_multi_from_proto);
}

std::expected<AccountMultiUpdate, TwsError> decode_account_update_multi_item(const ResponseMessage& message) {
  return decode_value_or_end<AccountMultiUpdate>(message, IM::AccountUpdateMulti, IM::AccountUpdateMultiEnd,
                                                 account_update_multi_from_proto);
}

// ---- cancel messages ----

std::expected<Bytes, TwsError> encode_cancel_positions_multi(std::optional<std::int32_t> request_id) {
  // The cancel message names the subscription by its request id, so without one there is nothing
  // to encode and the caller gets InvalidArgument.
  if (!request_id) return std::unexpected(TwsError(TwsError::InvalidArgument{"Request ID required"}));
  return encode_cancel_positions_multi_body(*request_id);
}

std::expected<Bytes, TwsError> encode_cancel_account_updates_multi(std::optional<std::int32_t> request_id) {
  if (!request_id) {
    return std::unexpected(
        TwsError(TwsError::InvalidArgument{"Request ID required to encode cancel account updates multi"}));
  }
  return encode_cancel_account_updates_multi_body(*request_id);
}

// Takes the id parameter only to match the signature of the other cancel encoders, so that all
// three can be passed to TypedSubscription.
std::expected<Bytes, TwsError> encode_cancel_account_updates(std::optional<std::int32_t>) {
  return encode_account_updates_cancel();
}

// ---- streams ----

std::expected<TypedSubscription<AccountUpdate>, TwsError> tws_account_updates(TwsApiClient& client,
                                                                              std::string_view account_code) {
  // This request carries no request id and goes out through send_listing_request, unlike the two
  // "multi" streams below. The flag true subscribes; the cancel message sends the same request
  // with false.
  auto subscription =
      client.message_bus().send_listing_request(OM::RequestAccountData, encode_request_account_data(true, account_code));
  if (!subscription) return std::unexpected(subscription.error());
  // The subscription is moved in together with the bus handle, the item decoder and the cancel
  // encoder. Decoder and encoder must belong to the same request kind, since the template type
  // checks only the item type.
  return TypedSubscription<AccountUpdate>(std::move(*subscription), client.bus_handle(), decode_account_update_item,
                                          encode_cancel_account_updates);
}

std::expected<TypedSubscription<PositionMultiUpdate>, TwsError> tws_positions_multi(
    TwsApiClient& client, const std::optional<std::string>& account, const std::optional<std::string>& model_code) {
  // Checked before an id is taken, so a server that is too old costs no request id and is sent
  // nothing.
  if (auto checked = client.check_server_version(103, "models support"); !checked) {
    return std::unexpected(checked.error());
  }
  // The same id goes into the encoded message and into request_with_id. The two must agree, or the
  // replies would carry an id that the bus has not registered for this subscription.
  const std::int32_t request_id = client.take_request_id();
  auto subscription = client.request_with_id(request_id, encode_positions_multi(request_id, account, model_code));
  if (!subscription) return std::unexpected(subscription.error());
  return TypedSubscription<PositionMultiUpdate>(std::move(subscription->subscription), client.bus_handle(),
                                                decode_positions_multi_item, encode_cancel_positions_multi);
}

std::expected<TypedSubscription<AccountMultiUpdate>, TwsError> tws_account_updates_multi(
    TwsApiClient& client, const std::optional<std::string>& account, const std::optional<std::string>& model_code) {
  // Same order as in tws_positions_multi: version check, then the id, then the send. A failure at
  // any step returns its error and creates no typed subscription.
  if (auto checked = client.check_server_version(103, "models support"); !checked) {
    return std::unexpected(checked.error());
  }
  const std::int32_t request_id = client.take_request_id();
  auto subscription =
      client.request_with_id(request_id, encode_account_updates_multi(request_id, account, model_code));
  if (!subscription) return std::unexpected(subscription.error());
  // Only the inner subscription is moved out of the result of request_with_id; the encoder given
  // here builds the cancel message for account values, not the one for positions.
  return TypedSubscription<AccountMultiUpdate>(std::move(subscription->subscription), client.bus_handle(),
                                               decode_account_update_multi_item, encode_cancel_account_updates_multi);
}

}  // namespace kestrova::tws
