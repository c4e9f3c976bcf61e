#!/usr/bin/env bash
# page_bench.sh <script.ts>: bundles a benchmark of the page's code with the page's own bundler and
# runs it with Node (the page's npm packages installed first when they are missing).
set -euo pipefail
script="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
web="$(cd "$(dirname "$0")/../web" && pwd)"
cd "$web"
[ -d node_modules ] || npm ci --no-audit --no-fund >/dev/null
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
name="$(basename "$script" .ts)"
npx rolldown "$script" --platform node --format esm --file "$out/$name.mjs" >/dev/null
node "$out/$name.mjs"
