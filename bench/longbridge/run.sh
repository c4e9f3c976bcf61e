#!/usr/bin/env bash
# The Longbridge execute bench sets the wall clock, the build settings and a trusted test signing key
# through the test build's hooks, so it is built in the test build (build/test, configured as
# scripts/test.sh does when it is not there yet) and only when asked for: the test command skips it.
# Besides the in-process broker double it measures against the Python fake broker over TLS, which this
# script starts on a free loopback port with a test CA of its own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib.sh"
build=${KESTROVA_TEST_BUILD_DIR:-$KESTROVA_ROOT/build/test}
if [ ! -f "$build/CMakeCache.txt" ]; then
  kestrova_configure "$build" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DKESTROVA_BUILD_TESTS=ON
fi
kestrova_build "$build" --target bench_longbridge >/dev/null

# The fake needs Debian's python3-cryptography: Debian's interpreter where it exists.
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
fakes="$KESTROVA_ROOT/testing/fakes/longbridge"
work=$(mktemp -d)
fake_pid=
cleanup() {
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$python" -c 'import sys; sys.path.insert(0, sys.argv[1]); import test_ca; test_ca.make_ca(sys.argv[2])' "$fakes" "$work"
"$python" "$fakes/fake_longbridge.py" --tls-cert "$work/server.pem" --tls-key "$work/server-key.pem" >"$work/port" &
fake_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  sleep 0.1
done
port=$(head -n 1 "$work/port")
SSL_CERT_FILE="$work/ca.pem" KESTROVA_BENCH_LONGBRIDGE_FAKE="https://127.0.0.1:$port" "$build/bench/longbridge/bench_longbridge"
