#pragma once
#include <string>
#include <vector>

namespace kestrova::app {

// True when any argument is exactly "--background".
bool has_background_flag(const std::vector<std::string>& arguments);

// The program from its entry to its end. Returns the process exit status when it ends before its
// event loop runs (the early command line, a hand-over, a stop during start-up); once the loop has
// run, it ends the process itself.
int run_app(int argc, char** argv);

}  // namespace kestrova::app
