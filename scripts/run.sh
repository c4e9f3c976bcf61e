#!/usr/bin/env bash
# Builds Kestrova Desktop and starts it. With no service origin configured
# (KESTROVA_SERVICE_ORIGIN unset) the page runs in its demo mode.
source "$(dirname "$0")/lib.sh"
"$KESTROVA_ROOT/scripts/install-deps.sh" run

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "error: no display. Run this command in a desktop session, or under a virtual display:" >&2
  echo "  xvfb-run -a dbus-run-session -- $0" >&2
  exit 1
fi

build="$KESTROVA_ROOT/build/release"
kestrova_configure "$build" -DCMAKE_BUILD_TYPE=Release -DKESTROVA_BUILD_TESTS=OFF -DKESTROVA_BUILD_BENCH=OFF \
  -DKESTROVA_SERVICE_ORIGIN="${KESTROVA_SERVICE_ORIGIN:-}" -DKESTROVA_TRUSTED_KEYS="${KESTROVA_TRUSTED_KEYS:-}"
kestrova_build "$build" --target kestrova-desktop
exec "$build/src/app/kestrova-desktop" "$@"
