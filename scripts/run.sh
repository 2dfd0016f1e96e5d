#!/usr/bin/env bash
# Sets up this machine (Debian 12) with what building and running need, builds CA Vantra without
# its test suite and launches the window. The build has its own folder, build-run/: the test
# command's build/ keeps the tests switched on.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRA_BUILD_TESTS=OFF >/dev/null
cmake --build build-run -j"$(nproc 2>/dev/null || echo 2)"
exec build-run/src/shell/vantra "$@"
