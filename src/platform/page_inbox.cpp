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
  // The document's first request: its load is over, and from here on only what it takes counts.
  if (!heard_) waited_ = {};
  heard_ = true;
  const auto before = queue_.size();
  while (!queue_.empty() && queue_.front().number <= taken) queue_.pop_front();
  // The page took something: it hears the host.
  if (queue_.size() != before) waited_ = {};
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
  std::erase_if(queue_, [](const Queued& queued) { return queued.document != kAnyDocument; });
  // An event the earlier document was handed but never confirmed may never have reached its page (its
  // web process ended first, perhaps before the host knew, or the page was deaf): the next document is
  // handed it again, so that a quit asked or a report saved just then is not lost.
  for (auto& queued : queue_) queued.handed = false;
  heard_ = false;
  waited_ = {};
}

bool PageInbox::deaf(Clock::time_point now) {
  const Clock::duration step =
      observed_ ? std::clamp<Clock::duration>(now - *observed_, Clock::duration::zero(), kLongestStep) : Clock::duration::zero();
  observed_ = now;
  // The document has not asked yet: it is being loaded, and its relay asks before any script of the
  // page runs, so all the time since its load began counts.
  if (!heard_) {
    waited_ += step;
    if (waited_ < kFirstRequestWithin) return false;
    waited_ = {};
    return true;
  }
  // Nothing waits: nothing to hold against the page.
  if (queue_.empty()) {
    waited_ = {};
    return false;
  }
  waited_ += step;
  if (waited_ < kDeafAfter) return false;
  waited_ = {};
  return true;
}

}  // namespace kestrova::platform
