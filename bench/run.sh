#!/usr/bin/env bash
# Benchmarks of vantra: builds build-bench (Release, with the bench programs), then runs
# bench/bench.mjs inside a private D-Bus session with an unlocked keyring and a private X server,
# and writes the table to bench/RESULTS.md. Needs root (the private sshd).
#
#   bash bench/run.sh
#
#   BENCH_RUNS=7 BENCH_LAUNCHES=5 BENCH_PREVIEW_RUNS=50 BENCH_INSPECT_RUNS=2000 BENCH_CLI_CALLS=15
#   BENCH_BATCH_JOBS_FILES=100 BENCH_ONLY=intake,graphql,json,batch,window
#   BENCH_KEEP=1  keeps the scratch directory (raw results.json, logs)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
invocation="bash bench/run.sh${*:+ $*}"
for name in BENCH_RUNS BENCH_LAUNCHES BENCH_PREVIEW_RUNS BENCH_INSPECT_RUNS BENCH_CLI_CALLS BENCH_BATCH_JOBS_FILES BENCH_ONLY; do
  [ -n "${!name:-}" ] && invocation="$name=${!name} $invocation"
done

if [ -z "${VANTRA_BENCH_INNER:-}" ]; then
  cd "$repo"
  [ "$(id -u)" -eq 0 ] || { echo "bench/run.sh needs root (private sshd for the SFTP figures)" >&2; exit 1; }
  bash scripts/install-deps.sh
  if [ ! -d tests/sim/node_modules ]; then (cd tests/sim && npm ci --no-audit --no-fund --loglevel=error); fi
  if [ ! -d tests/e2e/node_modules/playwright-core ]; then
    (cd tests/e2e && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  fi

  cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVANTRA_BUILD_BENCH=ON -DVANTRA_BUILD_TESTS=OFF >/dev/null
  cmake --build build-bench -j2

  work=$(mktemp -d /tmp/vantra-bench.XXXXXX)
  chmod 755 "$work"
  export BENCH_WORK="$work" BENCH_BUILD="$repo/build-bench" VANTRA_BENCH_INNER=1
  status=0
  tests/with-secret-service.sh xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    node "$here/bench.mjs" || status=$?
  if [ -f "$work/results.json" ] && [ "$status" -eq 0 ]; then
    node "$here/report.mjs" "$work/results.json" "$here/RESULTS.md" "$invocation"
  fi
  if [ -n "${BENCH_KEEP:-}" ] || [ "$status" -ne 0 ]; then
    echo "Scratch directory kept: $work" >&2
  else
    rm -rf "$work"
  fi
  exit $status
fi
