#!/usr/bin/env bash
# Figures of the real program under a virtual display: idle memory (counted page by page: run as root),
# paint time, hidden idle CPU, the first answered command, bridge round trips and a soak with the
# window hidden, side by side. Pin it to known cores, e.g. `taskset -c 0,1 bench/shell/run.sh`.
# Add --timers for the three-minute measurement of the page's timers while the window is hidden;
# --hidden-cpu prints only the hidden idle CPU (45 s after hiding, then 120 s) and its busiest threads;
# --idle only the idle memory and the paint time.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${KESTROVA_BUILD_DIR:-$here/../../build/bench}
export KESTROVA_PROGRAM=${KESTROVA_PROGRAM:-$build/src/app/kestrova-desktop}
# The X11 helper uses Debian's python3-xlib: Debian's interpreter where it exists.
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$python" "$here/bench_shell.py" "$@" 2>&1 |
  grep -v -E 'dbus-daemon|SpiRegistry'
