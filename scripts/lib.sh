# Shared by the README's commands. Sourced, not run.
set -euo pipefail
KESTROVA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Parallel jobs: one per core, but no more than one per 2.5 GiB of memory (Boost and WebKit
# translation units are large), and no more than KESTROVA_JOBS when it is set (a machine shared with
# other work).
kestrova_jobs() {
  local cores mem_kb by_mem
  cores=$(nproc)
  if [ -n "${KESTROVA_JOBS:-}" ] && [ "$KESTROVA_JOBS" -ge 1 ] && [ "$KESTROVA_JOBS" -lt "$cores" ]; then
    cores=$KESTROVA_JOBS
  fi
  mem_kb=$(awk '/MemAvailable/ {print $2}' /proc/meminfo)
  by_mem=$(( mem_kb / 2621440 ))
  [ "$by_mem" -ge 1 ] || by_mem=1
  [ "$by_mem" -lt "$cores" ] && echo "$by_mem" || echo "$cores"
}

# kestrova_configure <build dir> [cmake args…]
kestrova_configure() {
  local dir=$1; shift
  cmake -S "$KESTROVA_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
}

kestrova_build() {
  local dir=$1; shift
  cmake --build "$dir" -j "$(kestrova_jobs)" "$@"
}
