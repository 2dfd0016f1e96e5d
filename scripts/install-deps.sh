#!/usr/bin/env bash
# Installs every Debian package that building, running and testing vantra needs.
# Idempotent: when everything is present it prints nothing and exits at once.
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config
  libcurl4-openssl-dev nlohmann-json3-dev libssh-dev libsecret-1-dev libglib2.0-dev
  libgtest-dev libgmock-dev
  # desktop window
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libgl-dev
  # run
  ca-certificates xdg-utils
  # the tree's formatting rule
  clang-format
  # tests: credential store, SSH server, simulated server, browser
  dbus gnome-keyring openssh-server openssh-client openssl util-linux mount chromium
  # tests of the real window: X server, window tools, screenshots, fonts
  xvfb xauth x11-utils xdotool imagemagick fonts-dejavu-core
  # fuzzing (clang's libFuzzer and sanitizers, with libc++: clang cannot read g++ 12's <expected>)
  clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev
  # benchmarks: the reference transfers and the process-tree measurements
  curl procps time
)
# Node.js may come from another Debian source that bundles npm; take Debian's only when absent.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
echo "Installation des paquets manquants : ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
