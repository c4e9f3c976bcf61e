#!/usr/bin/env bash
# Prints the time to plan and gate one account of 20 strategies over 30 symbols (median of many
# runs); asserts nothing. The script is bundled with the page's own bundler and run by Node.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
web="$(cd "$here/../../web" && pwd)"
cd "$web"
[ -d node_modules ] || npm ci --no-audit --no-fund >/dev/null
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
npx rolldown "$here/plan_gates.ts" --platform node --format esm --file "$out/plan_gates.mjs" >/dev/null
node "$out/plan_gates.mjs"
