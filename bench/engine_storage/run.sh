#!/usr/bin/env bash
# Prints figures of the stored workspace over simulated months of use (bytes, restore, store); asserts
# nothing.
set -euo pipefail
exec "$(dirname "$0")/../page_bench.sh" "$(dirname "$0")/workspace_history.ts"
