#!/usr/bin/env bash
# Sets up this machine (Debian 12), builds CA Vantra and launches it.
# Until the desktop window is part of the build, it shows the command-line tool's usage.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)"

if [ -x build/src/shell/vantra ]; then
  exec build/src/shell/vantra "$@"
fi
exec build/src/cli/vantra-cli --help
