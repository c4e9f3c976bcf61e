#include "async/lookup.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

namespace kestrova::async {
namespace detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Handler = asio::any_completion_handler<LookupSignature>;

std::atomic<std::size_t> running_threads{0};

struct Lookup;

// The lookups waiting on one execution context. Shared by reference count with every lookup and its
// thread, so that a thread outliving the context touches nothing freed.
struct Registry {
  std::mutex mutex;
  bool shut_down = false;
  std::unordered_set<std::shared_ptr<Lookup>> pending;
};

struct Lookup {
  Handler handler;             // empty once completed, abandoned or dropped
  asio::any_io_executor work;  // keeps the context from running out of work while the wait lasts
};

// Drops the waits of a context that shuts down, the way Asio drops its own pending operations: the
// handlers are destroyed, never called, and later results of their threads go nowhere.
class LookupService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LookupService(asio::execution_context& context)
      : asio::execution_context::service(context), registry_(std::make_shared<Registry>()) {}

  const std::shared_ptr<Registry>& registry() const { return registry_; }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Lookup>> dropped;
    std::vector<std::pair<Handler, asio::any_io_executor>> handlers;
    {
      std::lock_guard lock(registry_->mutex);
      registry_->shut_down = true;
      dropped.assign(registry_->pending.begin(), registry_->pending.end());
      registry_->pending.clear();
      // Taken out under the lock, destroyed below outside it (a handler's frame may start work).
      for (auto& lookup : dropped) {
        handlers.emplace_back(std::move(lookup->handler), asio::any_io_executor());
        handlers.back().second.swap(lookup->work);
      }
    }
  }

  std::shared_ptr<Registry> registry_;
};

// Completes the wait of `lookup` with `ec` and `endpoints` unless it has already been completed.
// The handler is posted while the registry's lock is held, so the context cannot shut down between
// taking the handler and handing it over; the handler runs later on its own executor.
void complete(const std::shared_ptr<Lookup>& lookup, const std::shared_ptr<Registry>& registry,
              boost::system::error_code ec, TcpEndpoints endpoints) {
  std::lock_guard lock(registry->mutex);
  if (!lookup->handler) return;
  registry->pending.erase(lookup);
  // Declared after the lock, so released before it: once the post has counted the handler as work of
  // its own, and while the context's shutdown, which takes the lock first, cannot end the context.
  asio::any_io_executor work;
  work.swap(lookup->work);  // (a moved-from executor may still hold its work)
  // Through the context's executor to the handler's own (a strand, for instance), never inline.
  asio::post(work, asio::append(std::move(lookup->handler), ec, std::move(endpoints)));
}

// An IP address with a numeric port needs no lookup: converted at once on the caller's thread.
bool resolve_numeric(const std::string& host, const std::string& service, TcpEndpoints& out) {
  boost::system::error_code not_address;
  (void)asio::ip::make_address(host, not_address);
  if (not_address || service.empty() || service.find_first_not_of("0123456789") != std::string::npos) return false;
  asio::io_context local(1);
  tcp::resolver resolver(local);
  boost::system::error_code ec;
  out = resolver.resolve(host, service, tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
  return !ec;
}

void run_lookup(std::shared_ptr<Lookup> lookup, std::shared_ptr<Registry> registry, std::string host,
                std::string service) {
  boost::system::error_code ec;
  TcpEndpoints endpoints;
  {
    // A synchronous lookup on a context of this thread alone: nothing of the caller's context is
    // touched until the result is handed over.
    asio::io_context local(1);
    tcp::resolver resolver(local);
    endpoints = resolver.resolve(host, service, ec);
  }
  complete(lookup, registry, ec, std::move(endpoints));
  lookup.reset();
  registry.reset();
  running_threads.fetch_sub(1);
}

}  // namespace

void start_tcp_lookup(asio::any_io_executor executor, std::string host, std::string service, Handler handler) {
  auto& service_object = asio::use_service<LookupService>(asio::query(executor, asio::execution::context));
  auto registry = service_object.registry();
  auto lookup = std::make_shared<Lookup>();
  lookup->work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  auto slot = asio::get_associated_cancellation_slot(handler);
  // Swapped in: Boost 1.81's move assignment of any_completion_handler recurses without end.
  lookup->handler.swap(handler);
  {
    std::lock_guard lock(registry->mutex);
    if (registry->shut_down) return;  // the context is going away: the wait is dropped with it
    registry->pending.insert(lookup);
  }
  if (slot.is_connected()) {
    // Any cancellation ends the wait; the thread, if one runs, is left to finish on its own.
    std::weak_ptr<Lookup> weak = lookup;
    std::weak_ptr<Registry> weak_registry = registry;
    slot.assign([weak, weak_registry](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      auto l = weak.lock();
      auto r = weak_registry.lock();
      if (l && r) complete(l, r, asio::error::operation_aborted, {});
    });
  }

  TcpEndpoints numeric;
  if (resolve_numeric(host, service, numeric)) {
    complete(lookup, registry, {}, std::move(numeric));
    return;
  }
  if (running_threads.fetch_add(1) >= kMaxLookupThreads) {
    running_threads.fetch_sub(1);
    complete(lookup, registry, asio::error::host_not_found_try_again, {});
    return;
  }
  try {
    std::thread(run_lookup, lookup, registry, std::move(host), std::move(service)).detach();
  } catch (const std::system_error&) {
    running_threads.fetch_sub(1);
    complete(lookup, registry, asio::error::host_not_found_try_again, {});
  }
}

}  // namespace detail

std::size_t lookup_threads_running() { return detail::running_threads.load(); }

}  // namespace kestrova::async
