#!/usr/bin/env bash
# End-to-end tests of the real vantra window: the built program on a private X server (Xvfb),
# inside a private D-Bus session with its own unlocked keyring, its page driven over the web
# engine's remote-debugging port by playwright-core, files dropped through the X server by a small
# Qt drag source. Builds nothing: point it at built binaries.
#
#   tests/e2e/run.sh [test files...]
#
#   VANTRA_BIN          the window program   (default build/src/shell/vantra)
#   VANTRA_CLI          the command-line tool (default build/src/cli/vantra-cli)
#   VANTRA_DRAG_SOURCE  the drag helper       (default build/tests/e2e/drag_source); the other
#                       helpers, close_window and notification_sink, are taken beside it
#
# Relative paths are taken from the repository root. Needs xvfb, xauth, dbus, gnome-keyring,
# x11-utils, xdotool, imagemagick and Node.js 20+. Screenshots go to docs/screenshots/window-*.png.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

if [ -z "${VANTRA_E2E_INNER:-}" ]; then
  cd "$repo"
  VANTRA_BIN=$(realpath -m "${VANTRA_BIN:-build/src/shell/vantra}")
  VANTRA_CLI=$(realpath -m "${VANTRA_CLI:-build/src/cli/vantra-cli}")
  VANTRA_DRAG_SOURCE=$(realpath -m "${VANTRA_DRAG_SOURCE:-build/tests/e2e/drag_source}")
  export VANTRA_BIN VANTRA_CLI VANTRA_DRAG_SOURCE
  helpers=$(dirname "$VANTRA_DRAG_SOURCE")
  for bin in "$VANTRA_BIN" "$VANTRA_CLI" "$VANTRA_DRAG_SOURCE" "$helpers/close_window" "$helpers/notification_sink"; do
    if [ ! -x "$bin" ]; then
      echo "Binaire introuvable : $bin (construisez le projet, ou indiquez VANTRA_BIN, VANTRA_CLI, VANTRA_DRAG_SOURCE)." >&2
      exit 1
    fi
  done
  for tool in xvfb-run Xvfb xauth dbus-run-session gnome-keyring-daemon xdotool xwininfo xprop import node npm; do
    if ! command -v "$tool" >/dev/null; then
      echo "Outil introuvable : $tool" >&2
      exit 1
    fi
  done

  export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
  if [ ! -d "$here/node_modules/playwright-core" ]; then
    (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
  fi
  if [ ! -d "$repo/tests/sim/node_modules" ]; then
    (cd "$repo/tests/sim" && npm ci --no-audit --no-fund --loglevel=error)
  fi

  # Test files given on the command line are taken from where the script was called.
  files=()
  for f in "$@"; do
    case "$f" in
      /*) files+=("$f") ;;
      *) files+=("$(realpath -m "$OLDPWD/$f")") ;;
    esac
  done

  export VANTRA_E2E_INNER=1
  # A private D-Bus session with an unlocked keyring (and a temporary HOME), then a private X
  # server with room beside the window for the drag source; both are gone when the tests end.
  exec "$repo/tests/with-secret-service.sh" \
    xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$here/run.sh" "${files[@]}"
fi

cd "$here"
if [ "$#" -eq 0 ]; then
  set -- ./*.test.mjs
fi
# Files, configuration homes and programs' temporary files of the tests, removed at the end.
scratch=$(mktemp -d /tmp/vantra-e2e.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"
# One file at a time: all of them share the one X screen and pointer.
status=0
node --test --test-concurrency=1 "$@" || status=$?
exit $status
