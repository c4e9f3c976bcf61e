#pragma once
// A fresh, empty folder per test under the system's temporary folder.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova::managed_gateway::testing {

inline std::filesystem::path fresh_test_folder(std::string_view prefix) {
  static int counter = 0;
  const auto folder = std::filesystem::temp_directory_path() /
                      (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace kestrova::managed_gateway::testing
