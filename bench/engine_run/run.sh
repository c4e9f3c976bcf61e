#!/usr/bin/env bash
# Prints figures of the automatic run (tick to execute call, scheduler tick, workspace writes); asserts
# nothing. The script is bundled with the page's own bundler and run by Node.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
web="$(cd "$here/../../web" && pwd)"
cd "$web"
[ -d node_modules ] || npm ci --no-audit --no-fund >/dev/null
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
npx rolldown "$here/auto_run.ts" --platform node --format esm --file "$out/auto_run.mjs" >/dev/null
node "$out/auto_run.mjs"
