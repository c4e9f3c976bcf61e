#pragma once
// The host's IBKR services behind the broker commands.
#include "app/broker_services.h"

namespace kestrova::ibkr {

// `ibkr_snapshot_worker` reads a real snapshot; the execution and reconciliation workers answer
// that they are not available in this build until the trading path is built in.
app::IbkrServices& ibkr_services();

}  // namespace kestrova::ibkr
