#include "platform/page_inbox.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kestrova::platform {

bool PageInbox::push(std::string message, std::uint64_t document) {
  if (document != kAnyDocument && document != document_) return false;
  queue_.push_back({next_number_++, document, std::move(message)});
  return true;
}

std::size_t PageInbox::asked(std::uint64_t taken) {
  while (!queue_.empty() && queue_.front().number <= taken) queue_.pop_front();
  return static_cast<std::size_t>(std::count_if(queue_.begin(), queue_.end(), [](const Queued& queued) { return queued.handed; }));
}

std::optional<std::string> PageInbox::answer() {
  if (queue_.empty()) return std::nullopt;
  std::string body = "{\"last\":";
  body += std::to_string(queue_.back().number);
  body += ",\"messages\":[";
  for (auto& queued : queue_) {
    if (&queued != &queue_.front()) body.push_back(',');
    body += nlohmann::json(queued.message).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    queued.handed = true;
  }
  body += "]}";
  return body;
}

void PageInbox::new_document() {
  ++document_;
  std::erase_if(queue_, [](const Queued& queued) { return queued.document != kAnyDocument || queued.handed; });
}

}  // namespace kestrova::platform
