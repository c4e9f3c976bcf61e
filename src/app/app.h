#pragma once
#include <string>
#include <vector>

namespace kestrova::app {

// True when any argument is exactly "--background".
bool has_background_flag(const std::vector<std::string>& arguments);

// The program from its entry to its end; returns the process exit status.
int run_app(int argc, char** argv);

}  // namespace kestrova::app
