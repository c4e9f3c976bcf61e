#!/bin/sh
# Runs a test program on a private session bus with an unlocked keyring in a fresh home folder.
# Usage: with_keyring.sh [--frozen | --locked] <home folder> <program> [arguments…]
# With --frozen the keyring is stopped (SIGSTOP) once it owns its bus name: it never answers. With
# --locked it starts without being unlocked: it has no keyring it could use without asking the
# user for a password.
set -eu
state=unlocked
case "$1" in
  --frozen) state=frozen; shift ;;
  --locked) state=locked; shift ;;
esac
# The test learns the keyring's state from the environment (unset for a working keyring).
[ "$state" = unlocked ] || export KESTROVA_KEYRING_STATE=$state
home="$1"
shift
rm -rf "$home"
mkdir -p "$home"
export HOME="$home" XDG_DATA_HOME="$home/data"
exec dbus-run-session -- sh -c '
  if [ "$0" = locked ]; then
    gnome-keyring-daemon --start --components=secrets >/dev/null
  else
    echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  fi
  # The keyring must own its bus name before the program asks for it, or the bus would start a
  # second, locked keyring.
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || { echo "the keyring did not start" >&2; exit 1; }
    sleep 0.05
  done
  if [ "$0" = frozen ]; then
    keyring=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk "/uint32/ {print \$2}")
    kill -STOP "$keyring"
    "$@"
    status=$?
    kill -CONT "$keyring"
    exit $status
  fi
  exec "$@"' "$state" "$@"
