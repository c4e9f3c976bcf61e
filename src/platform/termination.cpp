#include "platform/termination.h"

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

struct sigaction engine_action {};

// The web engine suspends its own threads with SIGUSR1 sent from inside the process to one
// thread; any other SIGUSR1 would reach its handler unexpected, and is dropped.
extern "C" void forward_own_sigusr1(int signal, siginfo_t* info, void* context) {
  if (info != nullptr && info->si_code == SI_TKILL && info->si_pid == ::getpid()) {
    if ((engine_action.sa_flags & SA_SIGINFO) != 0) {
      engine_action.sa_sigaction(signal, info, context);
    } else if (engine_action.sa_handler != SIG_DFL && engine_action.sa_handler != SIG_IGN) {
      engine_action.sa_handler(signal);
    }
  }
}

}  // namespace

void install_termination_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) pipe_fds[0] = pipe_fds[1] = -1;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action.sa_handler = note_termination;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
    // Only where nothing else has claimed SIGUSR1 yet.
    struct sigaction current {};
    if (::sigaction(SIGUSR1, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        (current.sa_flags & SA_SIGINFO) == 0) {
      action.sa_handler = ignore_signal;
      ::sigaction(SIGUSR1, &action, nullptr);
    }
  });
}

void prepare_engine_sigusr1() {
  struct sigaction current {};
  if (::sigaction(SIGUSR1, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
      current.sa_handler == ignore_signal)
    ::signal(SIGUSR1, SIG_DFL);
}

void guard_engine_sigusr1() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  struct sigaction current {};
  if (::sigaction(SIGUSR1, nullptr, &current) != 0) return;
  const bool engine_owns_it = (current.sa_flags & SA_SIGINFO) != 0
                                  ? current.sa_sigaction != forward_own_sigusr1
                                  : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN &&
                                        current.sa_handler != ignore_signal;
  if (!engine_owns_it) return;
  engine_action = current;
  struct sigaction guard = current;
  guard.sa_flags = (current.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
  guard.sa_sigaction = forward_own_sigusr1;
  ::sigaction(SIGUSR1, &guard, nullptr);
}

bool termination_requested() { return requested.load(); }

int termination_fd() { return pipe_fds[0]; }

}  // namespace kestrova::platform
