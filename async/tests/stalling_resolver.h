#pragma once
// For tests of the bounds around name lookups: `main` of such a test calls `preload_stalling_resolver`
// first (or is `stalling_resolver_main`), which runs the test binary again with the stalling resolver
// (stalling_resolver.c) preloaded, unless it is loaded already. Lookups of "stall-<ms>.invalid" then
// sleep <ms> ms and fail. The test target defines KESTROVA_STALLING_RESOLVER, the library's path.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace kestrova::async::testing {

inline bool stalling_resolver_loaded() { return ::dlsym(RTLD_DEFAULT, "kestrova_stalling_resolver_loaded") != nullptr; }

// Lookups stalling at this moment (in any thread).
inline int stalled_lookups() {
  auto count = reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "kestrova_stalled_lookups"));
  return count ? count() : 0;
}

// A host name whose lookup stalls for `ms` milliseconds, then fails.
inline std::string stalling_host(long ms) { return "stall-" + std::to_string(ms) + ".invalid"; }

// `library` is the path of the built stalling resolver. Returns once it is loaded, or when loading it
// failed (the tests then find it missing and fail). Child processes (the fakes) do not inherit it.
inline void preload_stalling_resolver(const char* library, char** argv) {
  constexpr const char* kBefore = "KESTROVA_LD_PRELOAD_BEFORE";
  if (const char* before = std::getenv(kBefore)) {
    // This is the second run: put the environment back as it was.
    if (*before) {
      ::setenv("LD_PRELOAD", before, 1);
    } else {
      ::unsetenv("LD_PRELOAD");
    }
    ::unsetenv(kBefore);
    return;
  }
  if (stalling_resolver_loaded()) return;
  const char* old = std::getenv("LD_PRELOAD");
  std::string preload = library;
  if (old && *old) preload += std::string(":") + old;
  ::setenv(kBefore, old ? old : "", 1);
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  ::execv("/proc/self/exe", argv);
  std::perror("cannot run the test again with the stalling resolver");
}

// The whole `main` of a test program of such tests.
inline int stalling_resolver_main(const char* library, int argc, char** argv) {
  preload_stalling_resolver(library, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace kestrova::async::testing
