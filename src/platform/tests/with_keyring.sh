#!/bin/sh
# Runs a test program on a private session bus with an unlocked keyring in a fresh home folder.
# Usage: with_keyring.sh <home folder> <program> [arguments…]
set -eu
home="$1"
shift
rm -rf "$home"
mkdir -p "$home"
export HOME="$home" XDG_DATA_HOME="$home/data"
exec dbus-run-session -- sh -c '
  echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # The keyring must own its bus name before the program asks for it, or the bus would start a
  # second, locked keyring.
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || { echo "the keyring did not start" >&2; exit 1; }
    sleep 0.05
  done
  exec "$@"' sh "$@"
