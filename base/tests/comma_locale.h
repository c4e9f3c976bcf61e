#pragma once
// For tests of the host's number writers and readers: the C library's locale set the way the window
// toolkit's start-up sets it, from the environment (setlocale(LC_ALL, "")), with the environment
// naming a locale that writes decimals with a comma, as a German, French or Spanish user's does.
// The machine must have generated that locale (scripts/install-deps.sh does); a test that finds it
// missing must fail and say so, never pass under the "C" locale instead.
//
//   base::CommaDecimalLocale comma;
//   ASSERT_TRUE(comma.active()) << comma.missing();
#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::base {

class CommaDecimalLocale {
 public:
  static constexpr const char* kName = "de_DE.UTF-8";

  CommaDecimalLocale() {
    if (const char* held = std::getenv("LC_ALL")) saved_ = held;
    ::setenv("LC_ALL", kName, 1);
    active_ = std::setlocale(LC_ALL, "") != nullptr && std::string_view(std::localeconv()->decimal_point) == ",";
  }
  ~CommaDecimalLocale() {
    if (saved_) {
      ::setenv("LC_ALL", saved_->c_str(), 1);
    } else {
      ::unsetenv("LC_ALL");
    }
    std::setlocale(LC_ALL, "C");
  }
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  // True when the C library now writes decimals with a comma.
  bool active() const { return active_; }
  static std::string missing() {
    return std::string("the locale ") + kName +
           " (decimals with a comma) is not available on this machine: scripts/install-deps.sh generates it";
  }

 private:
  std::optional<std::string> saved_;
  bool active_ = false;
};

}  // namespace kestrova::base
