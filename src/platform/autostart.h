#pragma once
// Start at login: a desktop entry in the user's autostart folder whose Exec line starts the program
// hidden. Start at login counts as on whenever the file exists, whatever it holds.
#include <expected>
#include <filesystem>
#include <string>

namespace kestrova::platform {

// The Exec value for `program`: the path as one quoted argument, then " --background".
std::string autostart_exec_line(const std::filesystem::path& program);
// The whole desktop entry written for `program`.
std::string autostart_entry(const std::filesystem::path& program);

class Autostart {
 public:
  explicit Autostart(std::filesystem::path entry_file) : entry_file_(std::move(entry_file)) {}
  bool query() const;
  std::expected<void, std::string> enable(const std::filesystem::path& program) const;
  std::expected<void, std::string> disable() const;
  const std::filesystem::path& entry_file() const { return entry_file_; }

 private:
  std::filesystem::path entry_file_;
};

}  // namespace kestrova::platform
