// Prints how fast the TWS codec encodes a full PlaceOrder and decodes an OpenOrder, whole and
// through its routing envelope, and how fast frames are split. Asserts nothing.
#include <benchmark/benchmark.h>

#include "tws/codec/proto_decode.h"
#include "tws/codec/requests.h"
#include "tws/codec/wire.h"

using namespace kestrova::tws;

namespace {

proto::Contract sample_contract() {
  proto::Contract c;
  c.con_id = 265598;
  c.symbol = "AAPL";
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.primary_exch = "NASDAQ";
  c.currency = "USD";
  c.local_symbol = "AAPL";
  c.trading_class = "NMS";
  return c;
}

// Fills optional parts as well, namely algo parameters, a price condition and a soft dollar tier,
// so nested and repeated fields are part of the cost. The quantity is text while the prices are
// doubles.
proto::Order sample_order() {
  proto::Order o;
  o.client_id = 7;
  o.order_id = 1001;
  o.perm_id = 1234567890123LL;
  o.action = "BUY";
  o.total_quantity = "100";
  o.order_type = "LMT";
  o.lmt_price = 187.25;
  o.tif = "DAY";
  o.account = "DU1234567";
  o.outside_rth = false;
  o.order_ref = "zrk_prod_0123456789abcdef01234567";
  o.transmit = true;
  o.algo_params = {{"adaptivePriority", "Normal"}};
  proto::OrderCondition cond;
  cond.type = 1;
  cond.con_id = 265598;
  cond.exchange = "SMART";
  cond.price = 180.0;
  o.conditions = {cond};
  o.soft_dollar_tier = proto::SoftDollarTier{std::string("tier"), std::string("1"), std::string("Tier 1")};
  return o;
}

// Returns the bare message body, without message id or frame. The envelope and full decoding
// benchmarks share it, and the splitting one wraps it.
Bytes sample_open_order_body() {
  proto::OpenOrder open;
  open.order_id = 1001;
  open.contract = sample_contract();
  open.order = sample_order();
  // The order state is optional and must be created before its fields can be set.
  open.order_state.emplace();
  open.order_state->status = "Submitted";
  open.order_state->commission_and_fees = 1.0;
  return proto::encode_message_body(open);
}

// Contract and order are made before the loop, so filling them in is not timed.
void BM_EncodePlaceOrder(benchmark::State& state) {
  const auto contract = sample_contract();
  const auto order = sample_order();
  for (auto _ : state) benchmark::DoNotOptimize(encode_place_order(1001, contract, order));
}
BENCHMARK(BM_EncodePlaceOrder);

// Decodes the same bytes as BM_DecodeOpenOrderFull, so the two show what reading the envelope
// alone saves over decoding the whole order.
void BM_DecodeOpenOrderEnvelope(benchmark::State& state) {
  const Bytes body = sample_open_order_body();
  for (auto _ : state) benchmark::DoNotOptimize(decode_proto_id_envelope(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeOpenOrderEnvelope);

void BM_DecodeOpenOrderFull(benchmark::State& state) {
  const Bytes body = sample_open_order_body();
  for (auto _ : state) benchmark::DoNotOptimize(decode_open_order_message(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeOpenOrderFull);

// Lays 64 equal frames end to end and feeds them in pieces that ignore frame borders, as reads
// from a socket would.
void BM_SplitFrames(benchmark::State& state) {
  Bytes payload = encode_request(OutgoingMessageId::PlaceOrder, sample_open_order_body());
  Bytes stream;
  for (int i = 0; i < 64; ++i) {
    const Bytes frame = encode_frame(payload);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  for (auto _ : state) {
    // A new splitter for each pass means no leftover bytes from the previous one.
    FrameSplitter splitter;
    for (std::size_t at = 0; at < stream.size(); at += 1460) {
      // The last piece is cut to what is left: a stream of 3000 bytes would be fed as 1460, 1460
      // and 80.
      splitter.feed(ByteView(stream).subspan(at, std::min<std::size_t>(1460, stream.size() - at)));
      // One piece may complete several frames or none, so frames are taken until the splitter has
      // no more to give.
      while (true) {
        auto next = splitter.next();
        // The result has two layers: the first test stops on an error, the second when no whole
        // frame is ready. Both must pass before the double dereference below.
        if (!next || !*next) break;
        benchmark::DoNotOptimize(decode_frame(**next));
      }
    }
  }
  // Counts the whole stream, including what encode_frame adds to each payload.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_SplitFrames);

}  // namespace

BENCHMARK_MAIN();
