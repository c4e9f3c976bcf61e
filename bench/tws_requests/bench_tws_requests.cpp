// Prints: the time from tws_place_order to the first OrderStatus on the order's stream (p50, p99,
// max) and market-data snapshot items decoded per second, both through the fake TWS server on
// loopback (the fake is Python, so its own time is part of the figures).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "tws/connection/client.h"
#include "tws/connection/tests/fake_tws_server.h"
#include "tws/requests/market_data.h"
#include "tws/requests/order_requests.h"

namespace {

using namespace kestrova::tws;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The first 50 orders make the full round trip but are not recorded, so the percentiles rest on
// exactly 1000 samples.
constexpr int kWarmUp = 50;
constexpr int kOrders = 1000;
constexpr int kSnapshots = 20;
constexpr int kTickRepeat = 500;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Orders go one at a time: the next is placed only after a status for the last one has been read.
// The figures are therefore the delay of a single order, not throughput, and no sample includes
// waiting behind an earlier order.
void place_to_status(TwsApiClient& client) {
  OrderTicket ticket;
  ticket.action = OrderAction::BUY;
  ticket.quantity = 1;
  ticket.order_type = OrderKind::LMT;
  ticket.limit_price = 10;
  ticket.transmit = true;
  auto order = build_order_checked(ticket);
  const TwsContract contract = stock_contract({"AAPL", "SMART", "USD", std::nullopt, std::nullopt});
  std::vector<double> samples;
  for (int k = 0; k < kWarmUp + kOrders; ++k) {
    // The clock starts before the call, so building and sending the request count towards the
    // sample.
    const auto started = Clock::now();
    // Order ids run from 1 to 1050, so no two orders of the run share one.
    auto stream = tws_place_order(client, 1 + k, contract, *order);
    if (!stream) {
      std::printf("place order failed: %s\n", stream.error().display().c_str());
      return;
    }
    for (;;) {
      // The five seconds bound each read, not the whole wait: an update of another kind starts the
      // limit afresh.
      auto read = stream->next(std::chrono::seconds(5));
      const auto* update = std::get_if<PlaceOrderUpdate>(&read);
      if (!update) {
        std::printf("no order status: read kind %zu\n", read.index());
        return;
      }
      if (std::holds_alternative<TwsOrderStatus>(update->value)) break;
    }
    // The stream is destroyed at the end of the iteration, after the sample is taken, so closing
    // it is not measured.
    if (k >= kWarmUp) samples.push_back(micros(Clock::now() - started));
  }
  std::sort(samples.begin(), samples.end());
  // Takes the sample at the rounded-down position without interpolating, and needs a sorted,
  // non-empty list. With 1000 samples, 0.5 gives index 499 and 0.99 gives index 989.
  const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
  std::printf("PlaceOrder -> OrderStatus round trip (%d orders): p50 %.0f us, p99 %.0f us, max %.0f us\n", kOrders,
              at(0.5), at(0.99), samples.back());
}

// The time covers the request and the wait for the first item as well as the reading, so the rate
// is that of whole snapshots, not of decoding alone.
void snapshot_items(TwsApiClient& client) {
  TwsContract contract = stock_contract({"AAPL", "SMART", "USD", std::nullopt, std::nullopt});
  long items = 0;
  Clock::duration spent{};
  for (int k = 0; k < kSnapshots; ++k) {
    const auto started = Clock::now();
    auto stream = tws_request_market_data({{}, &client, contract, true, false});
    if (!stream) {
      std::printf("market data failed: %s\n", stream.error().display().c_str());
      return;
    }
    for (;;) {
      auto read = stream->next(std::chrono::seconds(10));
      const auto* item = std::get_if<MarketDataItem>(&read);
      if (!item) {
        std::printf("snapshot ended early: read kind %zu\n", read.index());
        return;
      }
      // Counted before the end check, so each snapshot's end marker is one of its items.
      ++items;
      if (std::holds_alternative<MarketDataItem::SnapshotEnd>(item->value)) break;
    }
    spent += Clock::now() - started;
  }
  const double seconds = std::chrono::duration<double>(spent).count();
  std::printf("market-data snapshot items: %ld items in %.3f s = %.0f items/s (%d snapshots of %ld items)\n", items,
              seconds, items / seconds, kSnapshots, items / kSnapshots);
}

}  // namespace

int main() {
  const json ticks = json::array({
      {{"price", 1}, {"value", 150.25}, {"size", "300"}},
      {{"price", 2}, {"value", 150.5}, {"size", "200"}},
      {{"price", 4}, {"value", 150.4}, {"size", "100"}},
      {{"size", 8}, {"value", "120000"}},
      {{"string", 45}, {"value", "1704205800"}},
      {{"generic", 49}, {"value", 0.0}},
  });
  // Quotes are keyed by the same symbol that snapshot_items puts in its contract; the two must be
  // changed together.
  const json script = {
      {"broker",
       {{"accounts", {"DU1"}},
        {"default_plan", json::array({{{"status", "Submitted"}}})},
        {"quotes", {{"AAPL", {{"realtime", ticks}, {"repeat", kTickRepeat}}}}}}},
      {"connections", json::array({{{"handshake", {{"server_version", 222}, {"connection_time", "20240102 09:30:00 UTC"}}}}})}};
  // Declared before the client, so on return the client handle is destroyed first, while the
  // server still exists.
  kestrova::tws::testing::FakeTwsServer fake(script);
  auto client = tws_connect(fake.address(), 3);
  if (!client) {
    std::printf("connect failed: %s\n", client.error().display().c_str());
    return 1;
  }
  // A measurement that stops early only prints its reason and the next one still runs; exit code 1
  // is kept for a failed connection.
  place_to_status(**client);
  snapshot_items(**client);
  return 0;
}
