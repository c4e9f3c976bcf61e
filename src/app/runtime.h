#pragma once
// The shared async runtime of the host: a few task threads for command bodies, and a blocking pool
// for work that waits on sockets (IBKR sessions). Created on first use, lives for the process.
#include <functional>
#include <future>
#include <memory>

namespace kestrova::app {

class AsyncRuntime {
 public:
  static AsyncRuntime& shared();

  // Runs `task` on a task thread; detached.
  void spawn(std::function<void()> task);
  // Runs `work` on the blocking pool; the future carries its end (an escaping exception included).
  template <typename F>
  auto spawn_blocking(F work) -> std::future<decltype(work())> {
    auto packaged = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
    auto future = packaged->get_future();
    post_blocking([packaged] { (*packaged)(); });
    return future;
  }

  ~AsyncRuntime();

 private:
  AsyncRuntime();
  void post_blocking(std::function<void()> work);
  struct Pools;
  std::unique_ptr<Pools> pools_;
};

}  // namespace kestrova::app
