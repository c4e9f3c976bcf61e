/*
 * The constructor fills CommandServices with pointers and lambdas that refer back to the same
 * object, so a TestServices must stay in place and outlive the commands using it. Tests steer it
 * through plain fields: app_data_available and opener_error cause failures, and opened lists the
 * requested pages.
 */
#pragma once
// Command services for tests: a fresh app-data folder, a private store protected with a key held
// in memory, the stand-in broker and gateway services, a recording opener and inline workers.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/command_services.h"

namespace kestrova::app::testing {

// Starts without a key: load gives nullopt, which is not an error, until create has run.
class MemoryKeyStore : public platform::KeyStore {
 public:
  std::string_view name() const override { return "memory"; }
  std::uint8_t version() const override { return platform::kKeyFileVersion; }
  std::expected<std::optional<platform::ProtectionKey>, std::string> load() override { return key; }
  std::expected<platform::ProtectionKey, std::string> create() override {
    platform::ProtectionKey fresh{};
    fresh.fill(42);
    key = fresh;
    return fresh;
  }
  std::optional<platform::ProtectionKey> key;
};

struct TestServices {
  TestServices() {
    static std::atomic<int> counter{0};
    // Process id and counter keep the path unique between parallel test processes and between
    // objects in one process. The folder itself is not created.
    app_data = std::filesystem::temp_directory_path() /
               ("kestrova-app-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)) / "com.kestrova.desktop";
    std::filesystem::remove_all(app_data.parent_path());
    services.app_data_dir = [this]() -> std::expected<std::filesystem::path, std::string> {
      if (!app_data_available) return std::unexpected(std::string("home folder unavailable"));
      return app_data;
    };
    services.private_store = &store;
    services.ibkr = &unavailable_ibkr_services();
    services.longbridge = &unavailable_longbridge_services();
    services.gateway = &unavailable_gateway_services();
    services.web = WebPageSettings{"https://service.example", "https://downloads.example/en/trading/ibgateway-latest.php"};
    services.open_url = [this](const std::string& url) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      // Recorded before the failure check, so an open that fails is listed too.
      opened.push_back(url);
      if (!opener_error.empty()) return std::unexpected(opener_error);
      return {};
    };
    services.run_blocking = [](std::function<void()> work) { work(); };
    services.handover = &handover;
  }
  ~TestServices() { std::filesystem::remove_all(app_data.parent_path()); }

  std::filesystem::path app_data;
  bool app_data_available = true;
  // Must stay above store, which is constructed from it, since members are built in the order
  // written.
  platform::DataProtection protection{nullptr, std::make_unique<MemoryKeyStore>()};
  PrivateFileStore store{protection};
  std::mutex mutex;
  std::vector<std::string> opened;
  std::string opener_error;
  PageHandover handover{"test-host"};
  CommandServices services;
};

}  // namespace kestrova::app::testing
