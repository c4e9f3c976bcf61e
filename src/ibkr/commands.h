#pragma once
// The IBKR page commands: the account snapshot, the execution of a plan and the reconciliation of
// orders. Each runs its worker on the blocking pool and answers from there.
#include "app/broker_services.h"
#include "app/command_table.h"

namespace kestrova::ibkr {

// What the IBKR commands act on: the IBKR session's workers and the pool they block on.
struct CommandContext {
  app::IbkrServices& ibkr;
  const app::BlockingRunner& run_blocking;
};

app::CommandTable<CommandContext> commands();

}  // namespace kestrova::ibkr
