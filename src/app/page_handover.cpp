/*
 * Keeps, under one mutex, what happens while no page listens, and gives it to the next page that
 * checks in. Executions are noted as they arrive and later sorted into receipts; a quit or a
 * download outcome is kept only when there is no live listener, and check_in takes both out as it
 * installs the new listener.
 */
#include "app/page_handover.h"

#include <random>
#include <utility>

namespace kestrova::app {

std::string PageHandover::new_host_instance() {
  std::random_device source;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int word = 0; word < 4; ++word) {
    // Each 32-bit word gives eight digits, highest four bits first, so leading zeros stay: 0x2F
    // becomes "0000002f". Four words make 32 digits.
    const std::uint32_t bits = source();
    for (int shift = 28; shift >= 0; shift -= 4) text.push_back(kDigits[(bits >> shift) & 0xF]);
  }
  return text;
}

PageHandover::PageHandover(std::string instance) : instance_(std::move(instance)) {}

void PageHandover::execution_received(const std::string& intent_id) {
  std::lock_guard lock(mutex_);
  // A repeated id leaves before the size test, so it never pushes out another one.
  if (executions_.contains(intent_id)) return;
  if (executions_.size() >= kRememberedExecutions) {
    // Full: another remembered one makes room, and from now on an intent that is not found may have
    // been received.
    executions_.erase(executions_.begin());
    forgot_executions_ = true;
  }
  executions_.insert(intent_id);
}

PageHandover::Receipts PageHandover::receipts(const std::vector<std::string>& intent_ids) const {
  std::lock_guard lock(mutex_);
  Receipts receipts;
  for (const auto& id : intent_ids) {
    if (executions_.contains(id)) {
      receipts.received.push_back(id);
    } else if (forgot_executions_) {
      receipts.unknown.push_back(id);
    } else {
      receipts.not_received.push_back(id);
    }
  }
  return receipts;
}

bool PageHandover::page_listening() const {
  std::lock_guard lock(mutex_);
  return listener_ != nullptr && !listener_->caller_gone();
}

void PageHandover::quit_requested() {
  std::lock_guard lock(mutex_);
  if (listener_ == nullptr || listener_->caller_gone()) quit_requested_ = true;
}

bool PageHandover::keep_download(const nlohmann::json& outcome) {
  std::lock_guard lock(mutex_);
  // Tested and stored under one lock, so no page can check in between the two and miss the
  // outcome.
  if (listener_ != nullptr && !listener_->caller_gone()) return false;
  download_ = outcome;
  return true;
}

PageHandover::Taken PageHandover::check_in(std::shared_ptr<platform::Responder> caller) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(caller);
  Taken taken;
  // exchange empties what it takes, so a second check-in gets false and no download unless
  // something new was kept.
  taken.quit_requested = std::exchange(quit_requested_, false);
  taken.download = std::exchange(download_, std::nullopt);
  return taken;
}

PageHandover& process_page_handover() {
  static PageHandover* handover = new PageHandover();  // never destroyed: command tasks may outlive main
  return *handover;
}

std::optional<std::string> execution_intent_id(const nlohmann::json& args) {
  if (!args.is_object()) return std::nullopt;
  auto request = args.find("request");
  if (request == args.end() || !request->is_object()) return std::nullopt;
  auto id = request->find("intentId");
  if (id == request->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace kestrova::app
