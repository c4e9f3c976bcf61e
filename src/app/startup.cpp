/*
 * Tells whether the exact argument --background appears anywhere; --background=1 does not match.
 */
#include <algorithm>

#include "app/app.h"

namespace kestrova::app {

bool has_background_flag(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), "--background") != arguments.end();
}

}  // namespace kestrova::app
