#pragma once
// The bodies of the broker commands. IBKR work runs on the blocking pool; the Longbridge bodies
// hold the Longbridge operation lock for their whole broker work. Each body ends by answering.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/broker_services.h"
#include "platform/invocation.h"

namespace kestrova::app {

using BlockingRunner = std::function<void(std::function<void()>)>;

// Runs `work` (giving expected<T, text>) on the blocking pool and answers the responder with the
// JSON that `write` makes of its result, or with its error text. A worker that ends abnormally
// answers `failure_prefix` followed by the cause ("IBKR execution worker failed: …").
template <typename Work, typename Write>
void answer_from_blocking_pool(const BlockingRunner& run_blocking, std::shared_ptr<platform::Responder> responder,
                               std::string failure_prefix, Work work, Write write);

void ibkr_read_snapshot_body(IbkrServices& ibkr, const BlockingRunner& run_blocking,
                             std::shared_ptr<platform::Responder> responder, std::string host, std::uint16_t port,
                             std::int32_t client_id, std::optional<std::string> account,
                             std::vector<std::string> quote_symbols);
void ibkr_execute_plan_body(IbkrServices& ibkr, const BlockingRunner& run_blocking,
                            std::shared_ptr<platform::Responder> responder, records::IbkrExecutionRequest request,
                            ProgressChannel progress);
void ibkr_reconcile_orders_body(IbkrServices& ibkr, const BlockingRunner& run_blocking,
                                std::shared_ptr<platform::Responder> responder,
                                records::IbkrOrderReconciliationRequest request);

// Longbridge bodies: the JSON text of the result, or the error text. They block their thread.
std::expected<std::string, std::string> longbridge_connect_body(LongbridgeServices& longbridge,
                                                                const std::vector<std::string>& quote_symbols);
std::expected<std::string, std::string> longbridge_read_snapshot_body(LongbridgeServices& longbridge,
                                                                      const std::vector<std::string>& quote_symbols);
std::expected<std::string, std::string> longbridge_execute_plan_body(LongbridgeServices& longbridge,
                                                                     const records::IbkrExecutionRequest& request,
                                                                     const ProgressChannel& progress);
std::expected<std::string, std::string> longbridge_reconcile_orders_body(
    LongbridgeServices& longbridge, const records::LongbridgeOrderReconciliationRequest& request);
std::expected<void, std::string> longbridge_disconnect_body(LongbridgeServices& longbridge);
std::expected<void, std::string> longbridge_forget_authorization_body(LongbridgeServices& longbridge);

// ---- template definition ----

template <typename Work, typename Write>
void answer_from_blocking_pool(const BlockingRunner& run_blocking, std::shared_ptr<platform::Responder> responder,
                               std::string failure_prefix, Work work, Write write) {
  run_blocking([responder, failure_prefix = std::move(failure_prefix), work = std::move(work),
                write = std::move(write)]() mutable {
    std::string failure;
    try {
      auto result = work();
      if (!result) {
        responder->reject(std::move(result.error()));
        return;
      }
      responder->resolve_json(write(*result));
      return;
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
      failure = "the worker stopped on an unknown error";
    }
    responder->reject(failure_prefix + failure);
  });
}

}  // namespace kestrova::app
