#!/bin/sh
# Runs a test program on a private session bus with an unlocked keyring in a fresh home folder.
# Usage: with_keyring.sh <home folder> <program> [arguments…]
set -eu
home="$1"
shift
rm -rf "$home"
mkdir -p "$home"
export HOME="$home" XDG_DATA_HOME="$home/data"
exec dbus-run-session -- sh -c 'echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' sh "$@"
