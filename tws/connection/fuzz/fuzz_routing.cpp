// Arbitrary frame payloads through the dispatcher's routing, with request, order, update and shared
// streams open: nothing may crash, hang or leak.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>

#include "tws/connection/bus.h"
#include "tws/connection/tests/test_support.h"

using namespace kestrova::tws;

namespace {

// One bus over a scripted connection with five open streams: a request with id 9000, an order with
// id 17, the order updates and two shared requests. Inputs that hit these ids or types reach real
// receivers, the rest take the unrouted paths.
struct World {
  World() {
    spdlog::set_level(spdlog::level::off);
    bus = std::make_shared<TwsMessageBus>(std::make_unique<testing::ScriptedConnection>());
    request.emplace(std::move(*bus->send_request(9000, testing::request_bytes(209, 9000))));
    order.emplace(std::move(*bus->send_order_request(17, testing::request_bytes(203, 17))));
    updates.emplace(std::move(*bus->create_order_update_stream()));
    open_orders.emplace(std::move(*bus->send_shared_request(OutgoingMessageId::RequestOpenOrders, testing::request_bytes(205, 0))));
    time.emplace(std::move(*bus->send_shared_request(OutgoingMessageId::RequestCurrentTime, testing::request_bytes(249, 0))));
  }
  void drain() {
    for (auto* s : {&request, &order, &updates, &open_orders, &time}) {
      // A zero wait takes only what is already queued and stops at the first empty result.
      while ((*s)->subscription_next(std::chrono::seconds(0))) {
      }
    }
  }
  std::shared_ptr<TwsMessageBus> bus;
  std::optional<TwsSubscription> request, order, updates, open_orders, time;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once and kept for all inputs, so remembered executions carry over from one to the next.
  // Draining after each input keeps the queues from growing.
  static World world;
  auto message = decode_frame(ByteView(data, size));
  if (message) {
    (void)classify_response(*message);
    (void)response_request_id(*message);
    (void)response_order_id(*message);
    (void)response_execution_id(*message);
    world.bus->dispatch_message(std::move(*message));
  }
  world.drain();
  return 0;
}
