#!/usr/bin/env bash
# Builds the benchmarks and prints their figures. Each benchmark is an executable named bench_* in
# the build tree, or a script bench/*/run.sh; none of them asserts anything.
source "$(dirname "$0")/lib.sh"
"$KESTROVA_ROOT/scripts/install-deps.sh" test
build="$KESTROVA_ROOT/build/bench"
kestrova_configure "$build" -DCMAKE_BUILD_TYPE=Release -DKESTROVA_BUILD_TESTS=OFF -DKESTROVA_BUILD_BENCH=ON
kestrova_build "$build"
export KESTROVA_BUILD_DIR="$build"
for program in $(find "$build/bench" -maxdepth 3 -type f -name 'bench_*' -perm -u+x | sort); do
  echo "== $(basename "$program")"
  "$program"
done
for script in $(find "$KESTROVA_ROOT/bench" -maxdepth 2 -name run.sh | sort); do
  echo "== $(basename "$(dirname "$script")")"
  bash "$script"
done
