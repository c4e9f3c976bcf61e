#pragma once
// What a page that is loaded again learns from the host about the page before it, which is gone:
// whether this host ever received the execution of a batch that the gone page had stored, a quit that
// the user asked for while no page listened, and where a report was saved that finished while no
// page listened. The page takes it once, when it is restored and listens to the host's events.
//
// A page stores its run's intent before it calls the host, so a page that ends in between leaves a
// batch that no host holds, which would otherwise block its account until the reconciliation with the
// broker finds no order of it. The host records every execution when it arrives, on the UI thread and
// before any broker work, so "not received" is a fact about this process. It is no fact about a host
// that ran before it (a host started again after an abnormal end knows nothing of what the one before
// received), so every answer names this process by a random instance id: the page stores that id in
// each batch it stores, and settles a batch as never submitted only when it was stored under this
// same process. Every other batch is left to the reconciliation with the broker, as before.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/invocation.h"

namespace kestrova::app {

// The executions remembered. A page sends one per run, so this is years of runs; past it the host
// no longer says of any other intent that it was never received.
inline constexpr std::size_t kRememberedExecutions = 10'000;
// The intents a page may ask about in one call.
inline constexpr std::size_t kMaxAskedIntents = 1'000;

class PageHandover {
 public:
  // `instance`: this host process's id; a new random one by default.
  explicit PageHandover(std::string instance = new_host_instance());
  PageHandover(const PageHandover&) = delete;
  PageHandover& operator=(const PageHandover&) = delete;

  // 32 lowercase hexadecimal digits of the system's random source.
  static std::string new_host_instance();
  const std::string& instance() const { return instance_; }

  // An execution with this intent id arrived and is about to run. Called where executions are
  // dispatched, before anything of them can reach a broker.
  void execution_received(const std::string& intent_id);

  struct Receipts {
    std::vector<std::string> received;
    // Never received by this process (it remembers every execution it received).
    std::vector<std::string> not_received;
    // Neither: the process no longer remembers every execution it received.
    std::vector<std::string> unknown;
  };
  Receipts receipts(const std::vector<std::string>& intent_ids) const;

  // The user asked to quit (the tray's quit): kept for the next page when no page listens now.
  void quit_requested();
  // A download finished with `outcome`: kept for the next page, and true, when no page listens now;
  // false when a page listens (the caller then sends the page the outcome as usual).
  bool keep_download(const nlohmann::json& outcome);

  struct Taken {
    bool quit_requested = false;
    // The outcome of the last download that finished while no page listened.
    std::optional<nlohmann::json> download;
  };
  // A page checks in: from now on it listens, until its document is gone (`caller` says when); what
  // was kept for it is handed over once.
  Taken check_in(std::shared_ptr<platform::Responder> caller);
  // A page checked in and its document is still the current one.
  bool page_listening() const;

 private:
  mutable std::mutex mutex_;
  const std::string instance_;
  std::set<std::string> executions_;
  bool forgot_executions_ = false;
  bool quit_requested_ = false;
  std::optional<nlohmann::json> download_;
  std::shared_ptr<platform::Responder> listener_;  // the caller of the last check-in
};

// The host process's one handover.
PageHandover& process_page_handover();

// The intent id of an execution command's arguments ({"request": {"intentId": …}}); none when the
// arguments carry none (the command then refuses them before any broker work).
std::optional<std::string> execution_intent_id(const nlohmann::json& args);

}  // namespace kestrova::app
