// One libFuzzer program for every parser of the codec: the environment variable KTWS_FUZZ_TARGET
// names the parser under test (CTest runs each one as a test of its own). Every input must give a
// value or an error: no crash, no hang, no unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tws/codec/notices.h"
#include "tws/codec/proto_decode.h"
#include "tws/codec/requests.h"
#include "tws/codec/wire.h"

using namespace kestrova::tws;

namespace {

// Checks the error side of a decoder's result: a failure must come with a non-empty display text.
// A decoded value is accepted as it is, without further checks.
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
  // Arbitrary bytes will often fail to decode, and that is a valid outcome. The error text is
  // still built so that the formatting code runs too.
  auto first = proto::decode_message<M>(body);
  if (!first) {
    (void)first.error().display();
    return;
  }
  const Bytes encoded = proto::encode_message_body(*first);
  // The length computed in advance must equal the number of bytes the encoder really produced; a
  // caller that writes a length prefix from it would otherwise frame the message wrongly.
  if (encoded.size() != proto::encoded_body_len(*first)) std::abort();
  auto second = proto::decode_message<M>(encoded);
  // The bytes now come from our own encoder, so a failure here means that encoder and decoder
  // disagree.
  if (!second) std::abort();
  // Doubles may be NaN, which never compares equal; compare the re-encoded bytes instead.
  if (proto::encode_message_body(*second) != encoded) std::abort();
}

// Drives the splitter as a socket would, with pieces that cut frames at arbitrary places, and
// passes each frame that comes out to decode_frame.
void fuzz_frame_splitter(ByteView body) {
  // An empty input may come with a null pointer, so the first byte is read only after the size is
  // known to be above zero. If that byte is odd, the cap is 64 bytes.
  const std::uint8_t* data = body.data();
  const std::size_t size = body.size();
  // Feed the input in pieces whose sizes come from the input itself; use a small cap so that
  // oversized announcements are exercised.
  FrameSplitter splitter(size > 0 && (data[0] & 1) ? 64u : kMaxFrameLength);
  std::size_t at = 0;
  std::size_t step = 1;
  while (at < size) {
    // The last piece is cut to what is left, so subspan never reaches past the end of the input.
    const std::size_t n = std::min(step, size - at);
    splitter.feed(body.subspan(at, n));
    at += n;
    // Gives the piece sizes 1, 4, 13, 6, 2, 7 and so on. The result lies between 1 and 17 and is
    // never zero, so every round moves forward and the outer loop ends.
    step = step * 3 % 17 + 1;
    // One piece can complete several frames, so the splitter is drained before the next piece is
    // fed. Both an error and "no complete frame yet" end the draining.
    for (;;) {
      auto next = splitter.next();
      if (!next || !*next) break;
      auto message = decode_frame(**next);
      if (message) (void)response_message_type(*message);
    }
  }
}

// Treats the whole input as a single frame, and separately as a handshake reply. The second decode
// runs whether or not the first succeeded.
void fuzz_decode_frame(ByteView body) {
  auto message = decode_frame(body);
  if (message) {
    (void)response_message_type(*message);
    (void)message->debug();
    // Reads integers until one read fails. This loop ends only if next_int eventually fails, so a
    // read that succeeds without advancing would show up as a hang. The notice is built
    // afterwards, from the message as these reads left it.
    while (next_int(*message)) {}
    (void)notice_from_error_message(*message);
  }
  (void)decode_handshake_reply(body);
}

void fuzz_proto_id_envelope(ByteView body) {
  touch(decode_proto_id_envelope(body));
}

void fuzz_execution_details_minimal(ByteView body) {
  touch(decode_execution_details_minimal(body));
}

void fuzz_current_time(ByteView body) {
  touch(decode_current_time_message(body));
}

void fuzz_next_valid_id(ByteView body) {
  touch(decode_next_valid_id_message(body));
}

// Covers two paths: the plain decoder, and the classification of a notice from a response built by
// hand around the same bytes.
void fuzz_error_message(ByteView body) {
  touch(decode_error_message(body));
  ResponseMessage message;
  message.fields = {"4"};
  // The message gets its own copy of the input, and the bytes go in unchecked, so
  // error_message_fields must cope with a body that does not decode.
  message.raw_bytes = Bytes(body.begin(), body.end());
  (void)classify_notice(error_message_fields(message)).notice.debug();
}

void fuzz_managed_accounts(ByteView body) {
  touch(decode_managed_accounts_message(body));
}

void fuzz_commission_and_fees_report(ByteView body) {
  touch(decode_commission_and_fees_report_message(body));
}

void fuzz_order_status(ByteView body) {
  touch(decode_order_status_message(body));
}

// Runs the message decoder and then the encode and decode cycle of the same schema, so one input
// exercises both.
void fuzz_open_order(ByteView body) {
  touch(decode_open_order_message(body));
  round_trip<proto::OpenOrder>(body);
}

void fuzz_completed_order(ByteView body) {
  touch(decode_completed_order_message(body));
}

void fuzz_execution_details(ByteView body) {
  touch(decode_execution_details_message(body));
}

void fuzz_tick_price(ByteView body) {
  touch(decode_tick_price_message(body));
}

void fuzz_tick_size(ByteView body) {
  touch(decode_tick_size_message(body));
}

void fuzz_account_value(ByteView body) {
  touch(decode_account_value_message(body));
}

void fuzz_portfolio_value(ByteView body) {
  touch(decode_portfolio_value_message(body));
}

void fuzz_account_update_time(ByteView body) {
  touch(decode_account_update_time_message(body));
}

void fuzz_contract_data(ByteView body) {
  touch(decode_contract_data_message(body));
  round_trip<proto::ContractData>(body);
}

void fuzz_tick_option_computation(ByteView body) {
  touch(decode_tick_option_computation_message(body));
}

void fuzz_tick_generic(ByteView body) {
  touch(decode_tick_generic_message(body));
}

void fuzz_tick_string(ByteView body) {
  touch(decode_tick_string_message(body));
}

void fuzz_market_data_type(ByteView body) {
  touch(decode_market_data_type_message(body));
}

void fuzz_position_multi(ByteView body) {
  touch(decode_position_multi_message(body));
}

void fuzz_account_update_multi(ByteView body) {
  touch(decode_account_update_multi_message(body));
}

void fuzz_tick_req_params(ByteView body) {
  touch(decode_tick_req_params_message(body));
}

// The same bytes are tried against each schema in turn. A failed decode returns from that
// round_trip alone, so the next schema still gets its chance.
void fuzz_order_round_trip(ByteView body) {
  round_trip<proto::Order>(body);
  round_trip<proto::CompletedOrder>(body);
}

void fuzz_contract_round_trip(ByteView body) {
  round_trip<proto::Contract>(body);
  round_trip<proto::PositionMulti>(body);
  round_trip<proto::ExecutionDetails>(body);
}

using Target = void (*)(ByteView);

// Pairs the name accepted in the environment variable with the function to run.
struct NamedTarget {
  std::string_view name;
  Target run;
};

// A new fuzz function can be selected only once it has a row here. The table also supplies the
// list printed when the name is missing or unknown.
constexpr NamedTarget kTargets[] = {
    {"frame_splitter", fuzz_frame_splitter},
    {"decode_frame", fuzz_decode_frame},
    {"proto_id_envelope", fuzz_proto_id_envelope},
    {"execution_details_minimal", fuzz_execution_details_minimal},
    {"current_time", fuzz_current_time},
    {"next_valid_id", fuzz_next_valid_id},
    {"error_message", fuzz_error_message},
    {"managed_accounts", fuzz_managed_accounts},
    {"commission_and_fees_report", fuzz_commission_and_fees_report},
    {"order_status", fuzz_order_status},
    {"open_order", fuzz_open_order},
    {"completed_order", fuzz_completed_order},
    {"execution_details", fuzz_execution_details},
    {"tick_price", fuzz_tick_price},
    {"tick_size", fuzz_tick_size},
    {"account_value", fuzz_account_value},
    {"portfolio_value", fuzz_portfolio_value},
    {"account_update_time", fuzz_account_update_time},
    {"contract_data", fuzz_contract_data},
    {"tick_option_computation", fuzz_tick_option_computation},
    {"tick_generic", fuzz_tick_generic},
    {"tick_string", fuzz_tick_string},
    {"market_data_type", fuzz_market_data_type},
    {"position_multi", fuzz_position_multi},
    {"account_update_multi", fuzz_account_update_multi},
    {"tick_req_params", fuzz_tick_req_params},
    {"order_round_trip", fuzz_order_round_trip},
    {"contract_round_trip", fuzz_contract_round_trip},
};

// Set by LLVMFuzzerInitialize and called without a null check for each input, so it has to be set
// before the first one.
Target selected = nullptr;

}  // namespace

// libFuzzer calls this once before it runs any input, which makes it the place to pick the target.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* name = std::getenv("KTWS_FUZZ_TARGET");
  for (const auto& target : kTargets) {
    // The null check must come first, because building a string_view from a null pointer is
    // undefined.
    if (name != nullptr && target.name == name) {
      selected = target.run;
      return 0;
    }
  }
  std::fprintf(stderr, "KTWS_FUZZ_TARGET must name one of:");
  // A string_view need not end in a null character, so the length is passed along with the
  // pointer.
  for (const auto& target : kTargets) std::fprintf(stderr, " %.*s", static_cast<int>(target.name.size()), target.name.data());
  std::fprintf(stderr, "\n");
  // Leaving the process here keeps an unselected target from ever being called.
  std::exit(2);
}

// The view does not own the data, which libFuzzer keeps valid only for the duration of this call.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  selected(ByteView(data, size));
  return 0;
}
