#pragma once
// One suspended operation of the primitives: its completion handler, kept with outstanding work on the
// handler's executor so that the executor does not run out of work while the operation waits.
// Completing posts the handler to its executor; it never runs inline in the caller of `complete`.
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace kestrova::async::detail {

template <class... Args>
class Suspended {
 public:
  virtual ~Suspended() = default;
  // Hands the result to the handler by posting it. Called at most once, never under a primitive's lock.
  virtual void complete(Args... args) = 0;

  // Guarded by the owning primitive's lock: set once the operation is decided (completed or cancelled).
  bool done = false;
};

template <class Handler, class... Args>
class SuspendedOp final : public Suspended<Args...> {
 public:
  explicit SuspendedOp(Handler handler)
      : handler_(std::move(handler)), work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler_))) {}

  void complete(Args... args) override {
    auto executor = work_.get_executor();
    boost::asio::post(executor, boost::asio::append(std::move(handler_), std::move(args)...));
    work_.reset();
  }

  boost::asio::associated_cancellation_slot_t<Handler> slot() const {
    return boost::asio::get_associated_cancellation_slot(handler_);
  }

 private:
  Handler handler_;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
};

// Installs, on the handler's cancellation slot (when it has one), a canceller that asks `state` to
// cancel `op`. Both are held weakly: a canceller that outlives either does nothing. The canceller
// stays installed after the operation completed; it is replaced by the next operation on the slot.
template <class State, class Op, class Slot>
void install_canceller(Slot slot, const std::shared_ptr<State>& state, const std::shared_ptr<Op>& op) {
  if (!slot.is_connected()) return;
  struct Canceller {
    std::weak_ptr<State> state;
    std::weak_ptr<Op> op;
    void operator()(boost::asio::cancellation_type type) {
      if (type == boost::asio::cancellation_type::none) return;
      auto s = state.lock();
      auto o = op.lock();
      if (s && o) s->cancel(o);
    }
  };
  slot.template emplace<Canceller>(Canceller{state, op});
}

}  // namespace kestrova::async::detail
