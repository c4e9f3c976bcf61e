#pragma once
// A client over a scripted connection: requests are written to memory, and the test feeds the
// messages the dispatcher reads.
#include <memory>

#include "tws/connection/client.h"
#include "tws/connection/tests/test_support.h"

namespace kestrova::tws::testing {

struct ScriptedClient {
  explicit ScriptedClient(std::int32_t server_version = 222) {
    auto owned = std::make_unique<ScriptedConnection>();
    connection = owned.get();
    bus = std::make_shared<TwsMessageBus>(std::move(owned));
    ConnectionMetadata metadata;
    metadata.server_version = server_version;
    metadata.client_id = 7;
    metadata.next_order_id = 1;
    if (!bus->start_threads()) throw std::runtime_error("cannot start the bus");
    client = std::make_unique<TwsApiClient>(bus, metadata);
  }

  // Every frame written so far.
  std::vector<Bytes> written() const { return connection->written(); }
  // Waits (at most 30 s) until at least `count` frames were written; returns them.
  std::vector<Bytes> wait_written(std::size_t count) const {
    for (int k = 0; k < 3000; ++k) {
      auto frames = connection->written();
      if (frames.size() >= count) return frames;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return connection->written();
  }

  // Waits (at most 30 s) until the dispatcher has routed the first `count` pushed messages.
  void wait_routed(std::size_t count) const {
    for (int k = 0; k < 3000 && connection->routed() < count; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  ScriptedConnection* connection = nullptr;
  std::shared_ptr<TwsMessageBus> bus;
  std::unique_ptr<TwsApiClient> client;
};

}  // namespace kestrova::tws::testing
