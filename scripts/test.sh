#!/usr/bin/env bash
# Builds everything and runs every test of the project: the C++ unit tests, the C++ integration
# programs and the fuzzers under AddressSanitizer and UndefinedBehaviorSanitizer; the Python integration
# tests, the page's tests, the browser tests, the agent's tests and the end-to-end tests of the real
# window on the release build; the concurrent code under ThreadSanitizer. Installs what it needs.
source "$(dirname "$0")/lib.sh"
"$KESTROVA_ROOT/scripts/install-deps.sh" test

jobs=$(kestrova_jobs)
build="$KESTROVA_ROOT/build/test"

# The tests run on a session bus of their own with an unlocked keyring, as a desktop session offers them.
with_session_bus() {
  dbus-run-session -- bash -c \
    'echo -n kestrova | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$@"' bash "$@"
}

echo "== building (jobs: $jobs)"
# The release build: the program, the command harness and the other test programs, the fakes, the
# benchmarks, and the Python integration and end-to-end tests; not the GoogleTest programs (the C++
# unit tests and integration programs), which the sanitizer build runs. Optimised as in RelWithDebInfo,
# without debug information: nothing in the tests reads it, and it doubles gcc's time on the heavy
# translation units.
kestrova_configure "$build" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DKESTROVA_BUILD_TESTS=ON \
  -DKESTROVA_UNIT_TESTS=OFF -DKESTROVA_CXX_INTEGRATION_TESTS=OFF
kestrova_build "$build"

# Test runs beside the builds that follow them: each in a process group of its own, ended with the
# command whatever ends it; its output is shown when it is done, or when the command ends before it (a
# build that fails), with a word that it was stopped.
beside_names=()
declare -A beside_pid beside_title beside_log beside_done beside_shown
# start_beside <name> <title> <dir> <script>: the bash script in a process group of its own, its
# output and its end marker in <dir>.
start_beside() {
  local name=$1 title=$2 dir=$3 script=$4
  beside_names+=("$name")
  beside_title[$name]=$title
  beside_log[$name]="$dir/$name.log"
  beside_done[$name]="$dir/$name.done"
  beside_shown[$name]=0
  rm -f "${beside_done[$name]}"
  setsid bash -c "$script; status=\$?; : >$(printf %q "${beside_done[$name]}"); exit \$status" \
    >"${beside_log[$name]}" 2>&1 </dev/null &
  beside_pid[$name]=$!
}
# run_beside <name> <title> <dir> <ctest args…>: ctest in <dir> on a session bus of its own.
run_beside() {
  local name=$1 title=$2 dir=$3; shift 3
  start_beside "$name" "$title" "$dir" \
    "$(declare -f with_session_bus); cd $(printf %q "$dir") && with_session_bus ctest $(printf '%q ' "$@")"
}
# finish_beside <name>: waits for the run, shows what it printed; its status.
finish_beside() {
  local name=$1 status=0
  echo "== ${beside_title[$name]} (the output of the run above)"
  wait "${beside_pid[$name]}" || status=1
  beside_shown[$name]=1
  cat "${beside_log[$name]}"
  return $status
}
stop_beside() {
  local status=$? name tries
  for name in "${beside_names[@]}"; do
    [ "${beside_shown[$name]}" = 0 ] || continue
    # Its process group exists once setsid has run, which a command that fails at once may come before.
    for tries in 1 2 3 4 5 6 7 8 9 10; do
      [ ! -e "${beside_done[$name]}" ] || break
      kill -- -"${beside_pid[$name]}" 2>/dev/null && break
      sleep 0.2
    done
    # Whatever outlives the request to end (a test that ignores it) is ended.
    sleep 1
    kill -KILL -- -"${beside_pid[$name]}" 2>/dev/null || true
    wait "${beside_pid[$name]}" 2>/dev/null || true
    if [ -e "${beside_done[$name]}" ]; then
      echo "== ${beside_title[$name]}: the command ended early (status $status); what its tests printed:"
    else
      echo "== ${beside_title[$name]}: its tests were stopped unfinished, as the command ended early (status $status); what they printed:"
    fi
    cat "${beside_log[$name]}"
  done
}
trap stop_beside EXIT

# The release build's tests run while the sanitizer builds compile: most of them wait on peers, time-outs
# and the real window rather than compute, so on a machine of few cores they take little from the
# compiler, and the command ends about a quarter of an hour sooner on two cores. They hold under a far
# greater load than this. End-to-end tests run one at a time, beside the others; everything else in
# parallel.
echo "== release build: Python integration, end-to-end, harness, agent and page tests, beside the builds below"
run_beside release-tests "release build: Python integration, end-to-end, harness, agent and page tests" "$build" \
  --output-on-failure -j "$jobs" --timeout 900

# The sanitizer builds (clang) keep line tables only as debug information: their reports still name
# function, file, line and column, and the two builds take 6-8 % less compile time than with full -g.
# They link with LLVM's linker, which links a sanitized test program in a tenth of the time of the
# system's (2 s instead of 17 s for the largest).
lld_link=(-DCMAKE_EXE_LINKER_FLAGS=--ld-path=/usr/lib/llvm-16/bin/ld.lld
  -DCMAKE_SHARED_LINKER_FLAGS=--ld-path=/usr/lib/llvm-16/bin/ld.lld)
# Debian's clang-16 runtimes look for llvm-symbolizer-16 only; any llvm-symbolizer reads their line tables.
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
if [ -n "$symbolizer" ]; then
  export ASAN_SYMBOLIZER_PATH="$symbolizer" TSAN_SYMBOLIZER_PATH="$symbolizer"
fi
# An undefined-behaviour report says where it was reached from, as the other sanitizers' reports do.
export UBSAN_OPTIONS=print_stacktrace=1

# The C++ unit tests of every component (`base` and `async` are always built) and the C++ integration
# programs, built and run once, here, under the sanitizers, and the fuzzers of the parsers of outside
# input (clang). The integration programs start the Python fakes from the source tree, make their test
# CA themselves, and run under a virtual display or a session bus of their own where they need one;
# the run below gives the others a session bus with an unlocked keyring. Each test program's sources
# are compiled eight to a translation unit (kestrova_test), which takes a third less time; that each
# also compiles on its own is checked at the end.
sanitize="$KESTROVA_ROOT/build/sanitize"
echo "== building the sanitizer and fuzzer build"
kestrova_configure "$sanitize" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only "${lld_link[@]}" \
  -DKESTROVA_SANITIZE=ON -DKESTROVA_FUZZ=ON -DKESTROVA_BUILD_BENCH=OFF -DKESTROVA_INTEGRATION_TESTS=OFF \
  -DKESTROVA_TEST_PROGRAM_BATCH=8 \
  "-DKESTROVA_COMPONENTS=${KESTROVA_SANITIZE_COMPONENTS:-base;async;src/platform;tws;openapi;src/managed_gateway;src/ibkr;src/longbridge;src/app}"
kestrova_build "$sanitize"

# The sanitizer build's tests run while the thread-sanitizer build compiles: a third of their time is
# fuzzers that run for a set time and tests that wait on peers and deadlines, which leave the compiler
# the cores.
echo "== sanitizer build: unit tests, C++ integration programs and fuzzers, beside the build below"
run_beside sanitizer-tests "sanitizer build: unit tests, C++ integration programs and fuzzers" "$sanitize" \
  --output-on-failure -j "$jobs" --timeout 900

# The concurrent code under ThreadSanitizer: the coroutine primitives and the OpenAPI client (the tests
# labelled tsan), and the TWS client's threads (callers, dispatcher, cleanup): its unit tests and its
# integration tests against the fake TWS server, the place-to-fill scenario among them. Its test
# programs are compiled eight sources to a unit as the sanitizer build's are (the same sources, each
# checked on its own below), which spares compile time on the command's longest chain; and optimised at
# -O1, the least that ThreadSanitizer's documentation asks for, which compiles a sixth faster than -O2.
tsan="$KESTROVA_ROOT/build/tsan"
echo "== building the thread-sanitizer build"
kestrova_configure "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
  "${lld_link[@]}" -DKESTROVA_TSAN=ON -DKESTROVA_BUILD_BENCH=OFF "-DKESTROVA_COMPONENTS=async;tws;openapi" \
  -DKESTROVA_TEST_PROGRAM_BATCH=8
kestrova_build "$tsan" --target async_tests async_lookup_tests tws_client_tests tws_client_integration_tests \
  tws_requests_tests tws_requests_integration_tests openapi_http_client_tests openapi_ws_client_tests \
  openapi_quote_connect_tests openapi_quote_context_tests openapi_lookup_bound_tests

status=0
finish_beside sanitizer-tests || status=1

# The thread-sanitizer tests run beside the check below: much of their time goes in waiting on fakes,
# time-outs and stalled lookups, which leaves the check the cores.
echo "== thread-sanitizer build: the TWS client and the tests labelled tsan, beside the check below"
start_beside tsan-tests "thread-sanitizer build: the TWS client and the tests labelled tsan" "$tsan" \
  "tsan_status=0
  (cd $(printf %q "$tsan/tws") && ctest --output-on-failure -j $jobs --timeout 900 -E '_NOT_BUILT\$') || tsan_status=1
  (cd $(printf %q "$tsan") && ctest --output-on-failure -j $jobs --timeout 900 -L tsan -E '_NOT_BUILT\$') || tsan_status=1
  (exit \$tsan_status)"

# Each test source that the sanitizer build compiled in a batch compiles on its own as well, as a
# developer's build compiles it: in its batch a source sees the includes of the sources before it. It is
# checked for syntax and meaning only, with the batch's compile command; here, beside the thread-sanitizer
# tests and the release build's end-to-end tests, which wait more than they compute.
echo "== the sanitizer build's batched test sources, each on its own"
python3 "$KESTROVA_ROOT/scripts/test_sources_alone.py" -j "$jobs" "$sanitize" || status=1

finish_beside tsan-tests || status=1
finish_beside release-tests || status=1
exit $status
