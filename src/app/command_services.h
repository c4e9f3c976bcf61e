#pragma once
// Everything the command bodies act on besides the shell: folders, the private store, the broker
// and managed-gateway services, the web-page settings and the opener, desktop notifications, and the
// blocking pool.
// Start-up uses the process's defaults; tests and the broker components replace parts of them.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "app/broker_services.h"
#include "app/gateway_services.h"
#include "app/page_handover.h"
#include "app/stores/desktop_session.h"
#include "app/stores/private_store.h"
#include "app/web_pages.h"

namespace kestrova::app {

struct CommandServices {
  FolderResolver app_data_dir;
  PrivateFileStore* private_store = nullptr;
  IbkrServices* ibkr = nullptr;
  LongbridgeServices* longbridge = nullptr;
  ManagedGatewayServices* gateway = nullptr;
  WebPageSettings web;
  UrlOpener open_url;
  // Shows a desktop notification (title, body); true when a notification server took it. It waits
  // for the server, so it runs on the blocking pool. None: nothing is shown.
  std::function<bool(const std::string&, const std::string&)> notify;
  // Runs broker work on the blocking pool; detached.
  std::function<void(std::function<void()>)> run_blocking;
  // What the next page learns of the one before it (the executions this process received among them).
  PageHandover* handover = nullptr;
};

// The process's services: the app-data folder of this user, the protected private store, the
// broker and gateway services installed so far (stand-ins until then), the build's web settings,
// xdg-open, and the shared runtime's blocking pool. Change only during start-up.
CommandServices& process_command_services();

}  // namespace kestrova::app
