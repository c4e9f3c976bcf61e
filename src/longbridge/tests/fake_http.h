#pragma once
// An HTTP client for tests: it records every request and answers from a script, and the helpers that
// run a coroutine to its end.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>


#include "async/run.h"
#include "longbridge/http.h"

namespace kestrova::longbridge::testing {

// One scripted answer: the reply, or (stall) a client that never answers until it is abandoned.
struct Scripted {
  HttpReply reply;
  bool stall = false;
};

class FakeHttp {
 public:
  void answer(std::uint16_t status, std::string body) { push({HttpReply{status, std::move(body)}}); }
  void answer_head_only(std::uint16_t status) { push({HttpReply{status, std::nullopt}}); }
  void answer_nothing() { push({HttpReply{}}); }
  void stall() { push({HttpReply{}, true}); }

  std::vector<HttpRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Access whose clients answer from this script (and none can be made when `unavailable`).
  HttpAccess access(async::Clock* clock = &async::steady_clock()) {
    return HttpAccess{[this]() -> std::unique_ptr<HttpClient> {
                        if (unavailable) return nullptr;
                        return std::make_unique<Client>(*this);
                      },
                      clock};
  }
  bool unavailable = false;

 private:
  class Client final : public HttpClient {
   public:
    explicit Client(FakeHttp& owner) : owner_(owner) {}
    boost::asio::awaitable<HttpReply> send(HttpRequest request, async::Clock::time_point) override {
      Scripted next = owner_.take(std::move(request));
      if (next.stall) {
        // Waits far beyond any limit; only the caller's abandonment ends it.
        co_await async::steady_clock().sleep_for(std::chrono::hours(1));
      }
      co_return next.reply;
    }

   private:
    FakeHttp& owner_;
  };

  void push(Scripted scripted) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(scripted));
  }
  Scripted take(HttpRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    if (script_.empty()) return Scripted{HttpReply{500, ""}};
    Scripted next = std::move(script_.front());
    script_.pop_front();
    return next;
  }

  std::mutex mutex_;
  std::deque<Scripted> script_;
  std::vector<HttpRequest> requests_;
};

template <typename T>
T run(boost::asio::awaitable<T> operation) {
  return async::run_to_end(std::move(operation));
}

inline std::string header(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers)
    if (key == name) return value;
  return "<none>";
}

}  // namespace kestrova::longbridge::testing
