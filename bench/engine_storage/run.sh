#!/usr/bin/env bash
# Prints figures of the stored workspace over simulated months of use (bytes, restore, store); asserts
# nothing. The script is bundled with the page's own bundler and run by Node.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
web="$(cd "$here/../../web" && pwd)"
cd "$web"
[ -d node_modules ] || npm ci --no-audit --no-fund >/dev/null
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
npx rolldown "$here/workspace_history.ts" --platform node --format esm --file "$out/workspace_history.mjs" >/dev/null
node "$out/workspace_history.mjs"
