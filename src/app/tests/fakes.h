#pragma once
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/host.h"
#include "platform/invocation.h"

namespace kestrova::app::testing {

class FakeTray : public TrayHost {
 public:
  std::expected<void, std::string> set_tooltip(const std::string& text) override {
    tooltip = text;
    return {};
  }
  std::expected<void, std::string> set_menu(const std::vector<TrayEntry>& entries) override {
    menu = entries;
    return {};
  }
  std::string tooltip;
  std::vector<TrayEntry> menu;
};

class FakeHost : public HostApp {
 public:
  bool emit(std::string_view event, const nlohmann::json& payload) override {
    // Guards events during emit alone; the other recorders and direct reads of the fields take no
    // lock.
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
    return true;
  }
  void show_main_window() override { ++shown; }
  void hide_main_window() override { ++hidden; }
  bool request_exit(int code) override {
    exit_codes.push_back(code);
    return true;
  }
  TrayHost* tray() override { return has_tray ? &fake_tray : nullptr; }
  void show_native_notice(const platform::NativeNotice& notice) override { notices.push_back(notice); }
  // Keeps the callback without calling it, so a test decides when and how the question is
  // answered. A second question replaces the first callback.
  void ask_natively(const platform::NativeQuestion& question, std::function<void(bool)> done) override {
    questions.push_back(question);
    answer = std::move(done);
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  int shown = 0;
  int hidden = 0;
  std::vector<int> exit_codes;
  bool has_tray = true;
  FakeTray fake_tray;
  std::vector<platform::NativeNotice> notices;
  std::vector<platform::NativeQuestion> questions;
  std::function<void(bool)> answer;  // the last native question's
};

class FakeChannel : public platform::ChannelSender {
 public:
  bool send(std::string json_text) override {
    messages.push_back(std::move(json_text));
    return true;
  }
  std::vector<std::string> messages;
};

class FakeResponder : public platform::Responder {
 public:
  // Counts through resolve_value, so one JSON answer adds 1 and not 2. Parsing throws on malformed
  // text, before anything is counted.
  void resolve_json(std::string text) override {
    json_text = text;
    resolve_value(nlohmann::json::parse(text));
  }
  void resolve_value(nlohmann::json value) {
    ++answers;
    result = std::move(value);
  }
  void reject(std::string text) override {
    ++answers;
    error = std::move(text);
  }
  // Makes a new channel per call and keeps just the id; the messages can be reached only through
  // the returned pointer.
  std::shared_ptr<platform::ChannelSender> channel(std::uint64_t id) override {
    channel_ids.push_back(id);
    return std::make_shared<FakeChannel>();
  }
  // The page that made the call is gone once set.
  bool caller_gone() override { return gone; }
  int answers = 0;
  std::optional<nlohmann::json> result;
  std::optional<std::string> error;
  std::string json_text;
  std::vector<std::uint64_t> channel_ids;
  std::atomic<bool> gone{false};
};

}  // namespace kestrova::app::testing
