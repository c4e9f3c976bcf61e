#!/usr/bin/env bash
# Prints figures of the automatic run (tick to execute call, scheduler tick, workspace writes); asserts
# nothing.
set -euo pipefail
exec "$(dirname "$0")/../page_bench.sh" "$(dirname "$0")/auto_run.ts"
