#!/usr/bin/env bash
# Prints the time to plan and gate one account of 20 strategies over 30 symbols (median of many
# runs); asserts nothing.
set -euo pipefail
exec "$(dirname "$0")/../page_bench.sh" "$(dirname "$0")/plan_gates.ts"
