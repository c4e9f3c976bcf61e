// The desktop program with its Longbridge path pointed at loopback fakes, for the end-to-end tests
// only: before start-up it applies the settings file named by KESTROVA_LONGBRIDGE_TEST, as the
// command harness's --longbridge-test does.
#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "longbridge_settings.h"

int main(int argc, char** argv) {
  const char* settings = std::getenv("KESTROVA_LONGBRIDGE_TEST");
  if (settings != nullptr && *settings != '\0' && !kestrova::testing::configure_longbridge_for_tests(settings)) {
    std::fprintf(stderr, "kestrova-desktop-longbridge-tests: unreadable settings file %s\n", settings);
    return 2;
  }
  return kestrova::app::run_app(argc, argv);
}
