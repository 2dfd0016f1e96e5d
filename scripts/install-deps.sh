#!/usr/bin/env bash
# Installs the Debian packages that vantra needs, by purpose:
#   run      building the program and running it (scripts/run.sh)
#   package  the above, and building the Debian package and checking it (scripts/check-package.sh)
#   test     everything: the above, the test suite's tools and the benchmarks' (scripts/test.sh)
# Without an argument: test. Idempotent: when everything is present it prints nothing and exits
# at once.
set -euo pipefail

purpose=${1:-test}

run_packages=(
  # build
  cmake g++ make pkg-config
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libssh-dev libsecret-1-dev libglib2.0-dev
  libvips-dev
  # the history of uploads (SQLite) and the inventory number rule (RE2); the fuzz build too
  libsqlite3-dev libre2-dev
  # desktop window
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libgl-dev
  # run: the web engine's helper process, HTTPS certificates, xdg-open for the editor links
  libqt6webenginecore6-bin ca-certificates xdg-utils
)
package_packages=(
  # CPack's DEB generator: dpkg-shlibdeps finds the libraries' packages, file finds the binaries
  dpkg-dev file
  # the metainfo check, and the fresh Debian 12 system of scripts/check-package.sh
  appstream debootstrap
)
test_packages=(
  # the core's tests
  libgtest-dev libgmock-dev
  # the tree's formatting rule: the version that docs/CONVENTIONS.md names (scripts/check-style.sh)
  clang-format clang-format-14
  # tests: credential store, SSH server, simulated server, browser
  dbus gnome-keyring openssh-server openssh-client openssl util-linux mount chromium
  # tests of the real window: X server, window tools, screenshots, fonts
  xvfb xauth x11-utils xdotool imagemagick fonts-dejavu-core
  # fuzzing: clang's libFuzzer and sanitizers, over libstdc++ as the program (see fuzz/README.md)
  clang-16 libclang-rt-16-dev
  # benchmarks: the reference transfers and the process-tree measurements
  curl procps time
)

case "$purpose" in
  run) packages=("${run_packages[@]}") ;;
  package) packages=("${run_packages[@]}" "${package_packages[@]}") ;;
  test)
    packages=("${run_packages[@]}" "${package_packages[@]}" "${test_packages[@]}")
    # Node.js may come from another Debian source that bundles npm; take Debian's only when absent.
    command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
    ;;
  *)
    echo "Usage : $0 [run|package|test]" >&2
    exit 2
    ;;
esac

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
