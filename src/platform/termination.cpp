#include "platform/termination.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

namespace kestrova::platform {
namespace {

std::atomic<bool> requested{false};
int pipe_fds[2] = {-1, -1};

extern "C" void note_termination(int) {
  const int saved = errno;
  requested.store(true);
  if (pipe_fds[1] >= 0) (void)!::write(pipe_fds[1], "t", 1);
  errno = saved;
}

extern "C" void ignore_signal(int) {}

std::mutex engine_mutex;
std::atomic<int> chosen_signal{0};
struct sigaction engine_action {};

// The engine suspends its own threads with its signal sent from inside the process to one thread;
// any other would reach its handler unexpected (which then fails), and is dropped.
extern "C" void forward_own_signal(int signal, siginfo_t* info, void* context) {
  if (info != nullptr && info->si_code == SI_TKILL && info->si_pid == ::getpid()) {
    if ((engine_action.sa_flags & SA_SIGINFO) != 0) {
      engine_action.sa_sigaction(signal, info, context);
    } else if (engine_action.sa_handler != SIG_DFL && engine_action.sa_handler != SIG_IGN) {
      engine_action.sa_handler(signal);
    }
  }
}

bool unclaimed(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_DFL;
}

// The engine's own setting of its signal (exported by its library, absent from its public
// headers): true when taken, false once the engine has started.
using ConfigureEngineSignal = bool (*)(int);

}  // namespace

void ignore_outside_sigusr1() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only where nothing else has claimed SIGUSR1 yet.
    if (!unclaimed(SIGUSR1)) return;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action.sa_handler = ignore_signal;
    ::sigaction(SIGUSR1, &action, nullptr);
  });
}

void install_termination_handlers() {
  ignore_outside_sigusr1();
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) pipe_fds[0] = pipe_fds[1] = -1;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action.sa_handler = note_termination;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
  });
}

void prepare_engine_signal() {
  std::lock_guard lock(engine_mutex);
  if (chosen_signal.load() != 0) return;
  if (const auto configure = reinterpret_cast<ConfigureEngineSignal>(::dlsym(RTLD_DEFAULT, "JSConfigureSignalForGC"))) {
    // The highest real-time signal that nothing has claimed: libraries that take one start low.
    for (int signal = SIGRTMAX; signal >= SIGRTMIN; --signal) {
      if (!unclaimed(signal)) continue;
      if (configure(signal)) {
        chosen_signal.store(signal);
        return;
      }
      break;  // the engine runs already, with its default
    }
  }
  chosen_signal.store(SIGUSR1);
  struct sigaction current {};
  if (::sigaction(SIGUSR1, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
      current.sa_handler == ignore_signal)
    ::signal(SIGUSR1, SIG_DFL);
}

void guard_engine_signal() {
  std::lock_guard lock(engine_mutex);
  const int signal = chosen_signal.load();
  if (signal == 0) return;
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) != 0) return;
  const bool engine_owns_it = (current.sa_flags & SA_SIGINFO) != 0
                                  ? current.sa_sigaction != forward_own_signal
                                  : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN &&
                                        current.sa_handler != ignore_signal;
  if (!engine_owns_it) return;
  engine_action = current;
  struct sigaction guard = current;
  guard.sa_flags = (current.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
  guard.sa_sigaction = forward_own_signal;
  ::sigaction(signal, &guard, nullptr);
}

bool termination_requested() { return requested.load(); }

int termination_fd() { return pipe_fds[0]; }

}  // namespace kestrova::platform
