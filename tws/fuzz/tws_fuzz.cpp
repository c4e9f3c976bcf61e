// One libFuzzer entry point, compiled once per target with the KTWS_FUZZ_<NAME> switch that picks
// the parser under test. Every input must give a value or an error: no crash, no hang, no
// unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tws/codec/notices.h"
#include "tws/codec/proto_decode.h"
#include "tws/codec/requests.h"
#include "tws/codec/wire.h"

using namespace kestrova::tws;

namespace {

template <class Result>
void touch(const Result& result) {
  if (!result) {
    const std::string text = result.error().display();
    if (text.empty()) std::abort();
  }
}

// Decodes, re-encodes and decodes again: the second decode must succeed and agree.
template <class M>
void round_trip(ByteView body) {
  auto first = proto::decode_message<M>(body);
  if (!first) {
    (void)first.error().display();
    return;
  }
  const Bytes encoded = proto::encode_message_body(*first);
  if (encoded.size() != proto::encoded_body_len(*first)) std::abort();
  auto second = proto::decode_message<M>(encoded);
  if (!second) std::abort();
  // Doubles may be NaN, which never compares equal; compare the re-encoded bytes instead.
  if (proto::encode_message_body(*second) != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView body(data, size);
#if defined(KTWS_FUZZ_FRAME_SPLITTER)
  // Feed the input in pieces whose sizes come from the input itself; use a small cap so that
  // oversized announcements are exercised.
  FrameSplitter splitter(size > 0 && (data[0] & 1) ? 64u : kMaxFrameLength);
  std::size_t at = 0;
  std::size_t step = 1;
  while (at < size) {
    const std::size_t n = std::min(step, size - at);
    splitter.feed(body.subspan(at, n));
    at += n;
    step = step * 3 % 17 + 1;
    for (;;) {
      auto next = splitter.next();
      if (!next || !*next) break;
      auto message = decode_frame(**next);
      if (message) (void)response_message_type(*message);
    }
  }
#elif defined(KTWS_FUZZ_DECODE_FRAME)
  auto message = decode_frame(body);
  if (message) {
    (void)response_message_type(*message);
    (void)message->debug();
    while (next_int(*message)) {}
    (void)notice_from_error_message(*message);
  }
  (void)decode_handshake_reply(body);
#elif defined(KTWS_FUZZ_PROTO_ID_ENVELOPE)
  touch(decode_proto_id_envelope(body));
#elif defined(KTWS_FUZZ_EXECUTION_DETAILS_MINIMAL)
  touch(decode_execution_details_minimal(body));
#elif defined(KTWS_FUZZ_CURRENT_TIME)
  touch(decode_current_time_message(body));
#elif defined(KTWS_FUZZ_NEXT_VALID_ID)
  touch(decode_next_valid_id_message(body));
#elif defined(KTWS_FUZZ_ERROR_MESSAGE)
  touch(decode_error_message(body));
  ResponseMessage message;
  message.fields = {"4"};
  message.raw_bytes = Bytes(body.begin(), body.end());
  (void)classify_notice(error_message_fields(message)).notice.debug();
#elif defined(KTWS_FUZZ_MANAGED_ACCOUNTS)
  touch(decode_managed_accounts_message(body));
#elif defined(KTWS_FUZZ_COMMISSION_AND_FEES_REPORT)
  touch(decode_commission_and_fees_report_message(body));
#elif defined(KTWS_FUZZ_ORDER_STATUS)
  touch(decode_order_status_message(body));
#elif defined(KTWS_FUZZ_OPEN_ORDER)
  touch(decode_open_order_message(body));
  round_trip<proto::OpenOrder>(body);
#elif defined(KTWS_FUZZ_COMPLETED_ORDER)
  touch(decode_completed_order_message(body));
#elif defined(KTWS_FUZZ_EXECUTION_DETAILS)
  touch(decode_execution_details_message(body));
#elif defined(KTWS_FUZZ_TICK_PRICE)
  touch(decode_tick_price_message(body));
#elif defined(KTWS_FUZZ_TICK_SIZE)
  touch(decode_tick_size_message(body));
#elif defined(KTWS_FUZZ_ACCOUNT_VALUE)
  touch(decode_account_value_message(body));
#elif defined(KTWS_FUZZ_PORTFOLIO_VALUE)
  touch(decode_portfolio_value_message(body));
#elif defined(KTWS_FUZZ_ACCOUNT_UPDATE_TIME)
  touch(decode_account_update_time_message(body));
#elif defined(KTWS_FUZZ_CONTRACT_DATA)
  touch(decode_contract_data_message(body));
  round_trip<proto::ContractData>(body);
#elif defined(KTWS_FUZZ_TICK_OPTION_COMPUTATION)
  touch(decode_tick_option_computation_message(body));
#elif defined(KTWS_FUZZ_TICK_GENERIC)
  touch(decode_tick_generic_message(body));
#elif defined(KTWS_FUZZ_TICK_STRING)
  touch(decode_tick_string_message(body));
#elif defined(KTWS_FUZZ_MARKET_DATA_TYPE)
  touch(decode_market_data_type_message(body));
#elif defined(KTWS_FUZZ_POSITION_MULTI)
  touch(decode_position_multi_message(body));
#elif defined(KTWS_FUZZ_ACCOUNT_UPDATE_MULTI)
  touch(decode_account_update_multi_message(body));
#elif defined(KTWS_FUZZ_TICK_REQ_PARAMS)
  touch(decode_tick_req_params_message(body));
#elif defined(KTWS_FUZZ_ORDER_ROUND_TRIP)
  round_trip<proto::Order>(body);
  round_trip<proto::CompletedOrder>(body);
#elif defined(KTWS_FUZZ_CONTRACT_ROUND_TRIP)
  round_trip<proto::Contract>(body);
  round_trip<proto::PositionMulti>(body);
  round_trip<proto::ExecutionDetails>(body);
#else
#error "no fuzz target selected"
#endif
  return 0;
}
