#pragma once
// The Longbridge page commands: connect (signing in through the browser when needed), disconnect,
// the account snapshot, the execution of a plan, the reconciliation of orders and forgetting the
// sign-in. Each blocks a thread of the blocking pool; the session work holds the operation lock.
#include "app/broker_services.h"
#include "app/command_table.h"

namespace kestrova::longbridge {

// What the Longbridge commands act on: the integration and the pool they block on.
struct CommandContext {
  app::LongbridgeServices& longbridge;
  const app::BlockingRunner& run_blocking;
};

app::CommandTable<CommandContext> commands();

}  // namespace kestrova::longbridge
