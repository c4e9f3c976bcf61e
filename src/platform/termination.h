#pragma once
// Signals that ask the program to end (SIGTERM, SIGINT, SIGHUP) only note the request, from the
// first moment of start-up on; the event loop, or start-up itself, then stops in order. An outside
// SIGUSR1 is ignored through a handler that does nothing (a handler, unlike an ignored signal, is
// not inherited by the web view's processes, whose JavaScript engine uses SIGUSR1 itself).
namespace kestrova::platform {

// Installs the handlers once; later calls do nothing. Call before any other thread starts.
void install_termination_handlers();
// Just before the web engine starts: takes back the start-up handler of SIGUSR1, which the engine
// would replace with a warning.
void prepare_engine_sigusr1();
// Once the web engine has installed its own SIGUSR1 handler (it does so with its first web
// context), puts a guard in front of it that passes on only the engine's own signals (sent from
// inside the process to one thread) and drops an outside SIGUSR1.
void guard_engine_sigusr1();
// True once one of the three signals arrived.
bool termination_requested();
// Readable once one of the three signals arrived (a byte per signal; the reader drains it); -1
// before the handlers are installed.
int termination_fd();

}  // namespace kestrova::platform
