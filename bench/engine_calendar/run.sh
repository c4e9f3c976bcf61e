#!/usr/bin/env bash
# Prints the execution engine's figures (calendar, schedules, signal verification) from vitest's
# benchmark runner; asserts nothing.
set -euo pipefail
web="$(cd "$(dirname "$0")/../../web" && pwd)"
cd "$web"
[ -d node_modules ] || npm ci --no-audit --no-fund >/dev/null
npx vitest bench --run src/engine 2>&1 | sed -e 's/\x1b\[[0-9;]*m//g'
