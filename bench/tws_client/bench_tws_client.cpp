// Prints: messages routed per second by the dispatcher's routing step (order status to an order
// stream, contract data to a request stream, a global notice to the listeners), and the time from a
// shutdown request to the end of the dispatcher while it sleeps before a reconnection attempt.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <vector>

#include "tws/connection/client.h"
#include "tws/connection/tests/fake_tws_server.h"
#include "tws/connection/tests/test_support.h"

namespace {

using namespace kestrova::tws;
using namespace kestrova::tws::testing;
using Clock = std::chrono::steady_clock;

// Calls dispatch_message directly on this thread and takes each message out again before the next,
// so a rate covers both routing and receiving.
void routing_throughput() {
  auto owned = std::make_unique<ScriptedConnection>();
  auto bus = std::make_shared<TwsMessageBus>(std::move(owned));
  // The streams are opened before anything is dispatched, under the ids that the messages below
  // carry: 17 for the order, 9000 for the request.
  auto order = bus->send_order_request(17, request_bytes(203, 17));
  auto request = bus->send_request(9000, request_bytes(209, 9000));
  auto listener = bus->add_bus_listener();
  // Pairs a message with the call that empties the stream or listener it should reach.
  struct Case {
    const char* name;
    ResponseMessage message;
    std::function<void()> drain;
  };
  // The drains capture by reference, so order, request and listener must stay alive as long as
  // this list is used.
  const std::vector<Case> cases = {
      {"order status -> order stream", proto_message(3, Pb().varint(1, 17).string(2, "Submitted").f64(3, 100)),
       [&] { order->subscription_next(std::chrono::seconds(1)); }},
      {"contract data -> request stream", proto_message(10, Pb().varint(1, 9000).string(2, "AAPL")),
       [&] { request->subscription_next(std::chrono::seconds(1)); }},
      {"global notice 2104 -> listeners", error_message(-1, 2104, "Market data farm connection is OK"),
       [&] { listener.try_recv(); }},
  };
  for (const auto& c : cases) {
    constexpr int kCount = 200000;
    const auto start = Clock::now();
    for (int k = 0; k < kCount; ++k) {
      bus->dispatch_message(c.message);
      // Draining in step keeps messages from piling up over the 200,000 rounds.
      c.drain();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-34s %10.0f messages/s\n", c.name, kCount / seconds);
  }
  // Comes after the last case, because the streams are still in use until then.
  bus->shutdown_message_bus();
}

// Each of the five runs gets its own fake server, client and promise, so no state passes from one
// shutdown to the next.
void shutdown_during_back_off() {
  using nlohmann::json;
  // The script completes the handshake, sends the two start messages, and closes the connection on
  // a message of kind 49. That loss is what sends the client into its back-off.
  const json first = {{"handshake", {{"server_version", 222}, {"connection_time", "20240102 09:30:00 UTC"}}},
                      {"after_start", json::array({json{{"send", {{"next_valid_id", 1}}}},
                                                   json{{"send", {{"managed_accounts", "DU1"}}}}})},
                      {"on", json::array({json{{"kind", 49}, {"reply", json::array({json{{"close", true}}})}}})}};
  std::vector<double> millis;
  for (int run = 0; run < 5; ++run) {
    FakeTwsServer fake(json{{"connections", json::array({first})}});
    // Shared ownership keeps the promise alive for as long as the client holds the sleeper. A
    // promise can be set only once, so a run relies on a single back-off.
    auto entered = std::make_shared<std::promise<void>>();
    ConnectionOptions options;
    options.sleeper = [entered](std::chrono::milliseconds delay, const Interrupter& interrupter) {
      // Signals before sleeping, so the waiting thread knows that the back-off has begun.
      entered->set_value();
      // Sleeping through the interrupter, not a plain thread sleep, is what lets a shutdown cut
      // the delay short.
      return interrupter.sleep_for(delay);
    };
    auto client = tws_connect(fake.address(), 7, options);
    if (!client) {
      std::printf("shutdown during back-off: connect failed: %s\n", client.error().display().c_str());
      return;
    }
    (void)(*client)->message_bus().bus_send_message(request_bytes(249, 0));
    // Without this wait the clock could start while the connection is still up, and the time would
    // not be that of ending a sleep.
    entered->get_future().wait();
    const auto start = Clock::now();
    (*client)->call_bus_shutdown();
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // Sorting puts the median of the five runs at index 2 and the maximum at the end.
  std::sort(millis.begin(), millis.end());
  std::printf("shutdown during back-off (1 s sleep)  median %.2f ms, max %.2f ms over %zu runs\n", millis[millis.size() / 2],
              millis.back(), millis.size());
}

}  // namespace

int main() {
  // Logging is off so that it neither adds to the timings nor mixes with the printed results.
  spdlog::set_level(spdlog::level::off);
  routing_throughput();
  shutdown_during_back_off();
  return 0;
}
