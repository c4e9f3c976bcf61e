#!/usr/bin/env bash
# Installs what building and testing Kestrova Desktop needs on Debian 12, skipping what is present.
# Usage: scripts/install-deps.sh [run|test]
set -euo pipefail
mode=${1:-test}

packages=(
  cmake ninja-build g++ pkg-config ccache python3 brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libsecret-1-dev
  libboost1.81-dev libssl-dev nlohmann-json3-dev zlib1g-dev libbrotli-dev
  libhowardhinnant-date-dev libicu-dev libspdlog-dev libgl1-mesa-dri dbus xauth xvfb fonts-wqy-microhei
  default-jdk-headless
)
if [ "$mode" = test ]; then
  packages+=(
    clang-16 libclang-rt-16-dev lld-16 libgtest-dev libgmock-dev libbenchmark-dev
    libprotobuf-dev protobuf-compiler webkit2gtk-driver gnome-keyring
    chromium default-jre junit5 python3-dbus python3-gi python3-cryptography python3-xlib libfaketime locales
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then sudo=""; elif command -v sudo >/dev/null; then sudo="sudo"; else
    echo "error: these Debian packages are missing and this user cannot install them: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The tests write and read numbers under a locale that writes decimals with a comma as well.
if [ "$mode" = test ] && ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  echo "Generating the locale de_DE.UTF-8 for the tests"
  if [ "$(id -u)" -eq 0 ]; then sudo=""; elif command -v sudo >/dev/null; then sudo="sudo"; else
    echo "error: the tests need the locale de_DE.UTF-8 and this user cannot generate it" >&2
    exit 1
  fi
  $sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "error: Node.js 20 and npm are needed to build the page; install them (never Debian's npm package, it conflicts) and run again." >&2
  exit 1
fi

here=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -d "$here/web/node_modules" ] || [ "$here/web/package-lock.json" -nt "$here/web/node_modules/.package-lock.json" ]; then
  echo "Installing the page's npm packages"
  (cd "$here/web" && npm ci --no-audit --no-fund --loglevel=error)
fi
