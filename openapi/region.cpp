#include "openapi/region.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/oneshot.h"
#include "openapi/https_client.h"

namespace kestrova::openapi {
namespace {

std::mutex hosts_mutex;
OpenApiHosts& hosts_storage() {
  static OpenApiHosts hosts;
  return hosts;
}

// The set-once answer (-1 empty, 0 global, 1 China) and the probe-started flag.
std::atomic<int> region_answer{-1};
std::atomic<bool> probe_started{false};

void store_answer(bool china) {
  int empty = -1;
  region_answer.compare_exchange_strong(empty, china ? 1 : 0);
}

// Clears the started flag when the probe's frame is destroyed before it stored an answer (its
// executor went away), so that a later call may probe again.
struct ProbeGuard {
  bool finished = false;
  ~ProbeGuard() {
    if (!finished && region_answer.load() < 0) probe_started.store(false);
  }
};

boost::asio::awaitable<void> run_probe(RegionProbe probe, async::OneShotSender<bool> answer) {
  ProbeGuard guard;
  bool china = false;
  try {
    china = co_await probe();
  } catch (...) {
    china = false;
  }
  store_answer(china);
  guard.finished = true;
  answer.send(china);
}

}  // namespace

OpenApiHosts openapi_hosts() {
  std::lock_guard lock(hosts_mutex);
  return hosts_storage();
}

void set_openapi_hosts(OpenApiHosts hosts) {
  std::lock_guard lock(hosts_mutex);
  hosts_storage() = std::move(hosts);
}

bool region_value_is_china(std::string_view value) {
  return value.size() == 2 && (value[0] == 'c' || value[0] == 'C') && (value[1] == 'n' || value[1] == 'N');
}

std::optional<bool> region_from_environment(const Environment& env) {
  if (auto v = read_env_text(env, "LONGBRIDGE_REGION")) return region_value_is_china(*v);
  if (auto v = read_env_text(env, "DARIVUDI_REGION")) return region_value_is_china(*v);
  return std::nullopt;
}

boost::asio::awaitable<bool> probe_region_is_china() {
  auto client = make_https_client();
  HttpRequest request{"GET", openapi_hosts().geo_test, {}, std::nullopt};
  auto reply = co_await client->send(std::move(request), std::chrono::seconds(5));
  co_return reply && reply->status >= 200 && reply->status <= 299;
}

boost::asio::awaitable<bool> detect_region_is_china(const Environment& env, RegionProbe probe) {
  if (auto decided = region_from_environment(env)) co_return *decided;
  if (int cached = region_answer.load(); cached >= 0) co_return cached == 1;
  bool expected = false;
  if (!probe_started.compare_exchange_strong(expected, true)) {
    co_return region_answer.load() == 1;
  }
  if (!probe) probe = [] { return probe_region_is_china(); };
  // The probe runs as its own task: when this caller stops waiting, the probe still finishes and
  // fills the cache.
  auto [tx, rx] = async::make_oneshot<bool>();
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, run_probe(std::move(probe), std::move(tx)),
                        boost::asio::detached);
  auto answer = co_await rx.async_receive();
  co_return answer.value_or(region_answer.load() == 1);
}

void reset_region_cache() {
  region_answer.store(-1);
  probe_started.store(false);
}

std::optional<bool> cached_region() {
  int v = region_answer.load();
  if (v < 0) return std::nullopt;
  return v == 1;
}

}  // namespace kestrova::openapi
