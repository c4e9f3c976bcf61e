#!/usr/bin/env bash
# The Longbridge execute bench sets the wall clock, the build settings and a trusted test signing key
# through the test build's hooks, so it is built in the test build (build/test, configured as
# scripts/test.sh does when it is not there yet) and only when asked for: the test command skips it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib.sh"
build=${KESTROVA_TEST_BUILD_DIR:-$KESTROVA_ROOT/build/test}
if [ ! -f "$build/CMakeCache.txt" ]; then
  kestrova_configure "$build" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DKESTROVA_BUILD_TESTS=ON
fi
kestrova_build "$build" --target bench_longbridge >/dev/null
exec "$build/bench/longbridge/bench_longbridge"
