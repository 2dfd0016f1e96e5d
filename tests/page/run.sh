#!/usr/bin/env bash
# Browser tests of the window page (ui/): headless Chromium driven by playwright-core.
# Installs the npm dependencies when needed, then runs every *.test.mjs with Node's test runner.
# Needs Node.js 20+ and Debian's chromium (/usr/bin/chromium, or CHROMIUM_PATH).
set -euo pipefail
cd "$(dirname "$0")"

export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1

chromium="${CHROMIUM_PATH:-/usr/bin/chromium}"
if [ ! -x "$chromium" ]; then
  echo "Chromium introuvable ($chromium) : installez le paquet Debian chromium." >&2
  exit 1
fi

if [ ! -d node_modules/playwright-core ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  if [ -f package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  else
    npm install --no-audit --no-fund --loglevel=error
  fi
fi

# One test file at a time: each starts its own browser, and the machine is small.
exec node --test --test-concurrency=1 ./*.test.mjs
