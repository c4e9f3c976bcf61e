#pragma once
// Signals that ask the program to end (SIGTERM, SIGINT, SIGHUP) only note the request, from the
// first moment of start-up on; the event loop, or start-up itself, then stops in order. An outside
// SIGUSR1 is ignored from the first moment of `main` on, through a handler that does nothing (a
// handler, unlike an ignored signal, is not inherited by the web view's processes, whose JavaScript
// engine uses SIGUSR1 itself).
//
// The web engine of this process suspends its own threads with a signal of its own, whose handler
// it installs with its first web context and which fails on a signal it did not send. Where the
// engine lets it be chosen, that signal is a free real-time signal, so that SIGUSR1 stays ignored
// at every moment; the engine's signal gets a guard that drops what does not come from inside.
namespace kestrova::platform {

// Ignores an outside SIGUSR1 from here on; later calls do nothing. Call first in `main`.
void ignore_outside_sigusr1();
// Installs the handlers once (and ignores SIGUSR1 as above); later calls do nothing. Call before
// any other thread starts.
void install_termination_handlers();
// Just before the engine's first web context: chooses the engine's signal (a real-time signal
// nothing in the process has claimed, where the engine allows it; else SIGUSR1, whose start-up
// handler is then taken back, as the engine would replace it with a warning).
void prepare_engine_signal();
// Once the engine has installed its handler (with its first web context), puts a guard in front
// of it that passes on only the engine's own signals (sent from inside the process to one thread)
// and drops an outside one.
void guard_engine_signal();
// True once one of the three signals arrived.
bool termination_requested();
// Readable once one of the three signals arrived (a byte per signal; the reader drains it); -1
// before the handlers are installed.
int termination_fd();

}  // namespace kestrova::platform
