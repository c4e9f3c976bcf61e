#pragma once
#include <string>

namespace kestrova::platform {

struct TrayEntry {
  enum class Kind { kText, kCheck, kSeparator };
  std::string id;  // empty for the separator
  Kind kind = Kind::kText;
  std::string text;
  bool enabled = true;
  bool checked = false;
  bool operator==(const TrayEntry&) const = default;
};

}  // namespace kestrova::platform
