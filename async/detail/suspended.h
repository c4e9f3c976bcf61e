#pragma once
// One suspended operation of the primitives: its completion handler, kept with outstanding work on the
// handler's executor so that the executor does not run out of work while the operation waits.
// Completing posts the handler to its executor; it never runs inline in the caller of `complete`.
//
// The operation is often completed, and dropped, on another thread than the one running the handler's
// context, and that context may end as soon as the handler has run. So the operation holds the
// handler's executor only in the form that counts as work, and lets go of it in one step: whatever
// the executor refers to (a strand's state, which lives in the context) is released before the work,
// while the context cannot yet have run out of work and ended.
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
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
      : work_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  // Nothing of the context stays in this object, which its last owner may drop at any time on any
  // thread: what a handler keeps of its executor once moved from (a bound executor keeps a copy) goes
  // with it here, then the executor leaves with `work`, which ends at the return, a strand's state
  // before the work.
  void complete(Args... args) override {
    auto work = std::move(work_);
    boost::asio::post(work, boost::asio::append(std::move(*handler_), std::move(args)...));
    handler_.reset();
  }

  boost::asio::associated_cancellation_slot_t<Handler> slot() const {
    return boost::asio::get_associated_cancellation_slot(*handler_);
  }

 private:
  using Work = std::decay_t<typename boost::asio::prefer_result<boost::asio::associated_executor_t<Handler>,
                                                                boost::asio::execution::outstanding_work_t::tracked_t>::type>;

  // Declared first, so destroyed last: an operation dropped without completing releases the handler
  // (and the executor it holds) while its work still keeps the context going.
  Work work_;
  std::optional<Handler> handler_;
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
