#pragma once
// The managed gateway's page commands: saving its settings, starting, stopping and its status.
#include "app/command_table.h"
#include "app/gateway_services.h"

namespace kestrova::managed_gateway {

app::CommandTable<app::ManagedGatewayServices> commands();

}  // namespace kestrova::managed_gateway
