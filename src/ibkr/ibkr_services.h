#pragma once
// The host's IBKR services behind the broker commands.
#include "app/broker_services.h"

namespace kestrova::ibkr {

// The snapshot, plan execution and order reconciliation workers over TWS or IB Gateway.
app::IbkrServices& ibkr_services();

}  // namespace kestrova::ibkr
