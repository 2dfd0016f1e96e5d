#!/usr/bin/env bash
# Runs a command inside a private D-Bus session whose Secret Service is a fresh, unlocked
# gnome-keyring, with HOME and the XDG directories in a temporary folder. Everything is removed
# afterwards, and the user's own keyring is never touched.
#   tests/with-secret-service.sh <command> [args...]
set -euo pipefail

if [ -z "${VANTRA_TEST_SESSION:-}" ]; then
  export VANTRA_TEST_SESSION=1
  unset DISPLAY WAYLAND_DISPLAY
  exec dbus-run-session -- "$0" "$@"
fi

root=$(mktemp -d /tmp/vantra-session.XXXXXX)
export HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
       XDG_RUNTIME_DIR="$root/run" XDG_CACHE_HOME="$root/cache"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$XDG_CACHE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"

eval "$(printf %s vantra-test-keyring | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
cleanup() {
  [ -n "${GNOME_KEYRING_PID:-}" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

status=0
"$@" || status=$?
exit $status
