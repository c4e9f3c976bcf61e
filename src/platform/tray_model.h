/*
 * A plain value describing one tray entry, with defaulted equality that compares all five fields,
 * kind and text included.
 */
#pragma once
#include <string>

namespace kestrova::platform {

struct TrayEntry {
  enum class Kind { Text, Check, Separator };
  std::string id;  // empty for the separator
  Kind kind = Kind::Text;
  std::string text;
  bool enabled = true;
  bool checked = false;
  bool operator==(const TrayEntry&) const = default;
};

}  // namespace kestrova::platform
