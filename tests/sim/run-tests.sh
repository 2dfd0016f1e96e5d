#!/bin/sh
# Installs the simulator's packages when missing, then runs its own tests.
set -eu
cd "$(dirname "$0")"
if [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund
fi
exec node --test sim.test.js
