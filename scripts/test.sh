#!/usr/bin/env bash
# Sets up this machine (Debian 12) and runs the whole test suite:
#   0. the tree's own rules: formatting (clang-format) and the layers of the includes; the
#      JavaScript of the page, the shell's bootstrap, the tests and benchmarks linted (ESLint)
#      and formatted (Prettier),
#   1. the core's tests (GoogleTest, through CTest) against a private Secret Service, and the
#      simulated server's own tests,
#   2. the same core tests built with AddressSanitizer and UndefinedBehaviorSanitizer,
#   3. the page in Chromium and the real window under Xvfb,
#   4. the fuzz targets: their saved reproducers, then a short run of each from a fixed seed
#      (VANTRA_FUZZ_SECONDS per target, default 20; VANTRA_FUZZ_SEED, default 1),
#   5. a search of every log the tests wrote for the credentials they used.
# Every part runs even when an earlier one failed; the exit status says whether all passed.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/install-deps.sh test || exit 1

# Where the tests keep the logs they write and note the credentials they use (searched at the end).
export VANTRA_TEST_LOGS="$PWD/build/test-logs" VANTRA_TEST_SECRETS="$PWD/build/test-secrets.txt"
rm -rf "$VANTRA_TEST_LOGS" && mkdir -p "$VANTRA_TEST_LOGS" && : >"$VANTRA_TEST_SECRETS"

failed=()
step() {
  local name=$1 started=$SECONDS; shift
  echo "=== $name"
  if ! "$@"; then failed+=("$name"); fi
  echo "=== $name: $((SECONDS - started)) s"
}

build() {  # build <dir> [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null && cmake --build "$dir" -j"$jobs"
}

# A build that runs beside the tests of the one before it, at a low priority (those tests mostly
# wait on servers and processes): its output is kept aside and shown when it is awaited.
in_background() {  # in_background <name> <command...>
  background_name=$1 background_started=$SECONDS background_log=$(mktemp); shift
  ( renice -n 15 -p $BASHPID >/dev/null; "$@" ) >"$background_log" 2>&1 &
  background_pid=$!
}
await_background() {
  local status=0
  wait "$background_pid" || status=$?
  echo "=== $background_name (beside the steps above)"
  cat "$background_log" && rm -f "$background_log"
  [ $status -eq 0 ] || failed+=("$background_name")
  echo "=== $background_name: $((SECONDS - background_started)) s"
}

# The simulated CollectiveAccess server that the core's tests start (Node packages from npm).
step "simulated server packages" bash -c 'cd tests/sim && { [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error; }'

step "style" bash scripts/check-style.sh
# ESLint and Prettier, pinned in package-lock.json at the top (installed again when the lock is
# newer); what they read is set in eslint.config.mjs and .prettierignore.
step "lint" bash -c 'if [ ! -d node_modules/eslint ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi && npm run --silent lint'

# Both builds treat a compiler warning as an error. The first is optimised as the program is
# shipped, without the debugging information that would cost a third of its time; the second
# keeps line tables for the sanitizers' reports.
step "build" build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g0 -DNDEBUG" \
  -DVANTRA_WERROR=ON
in_background "sanitizer build" build build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1" \
  -DVANTRA_SANITIZE=ON -DVANTRA_BUILD_SHELL=OFF -DVANTRA_WERROR=ON
step "core tests" tests/with-secret-service.sh ctest --test-dir build --output-on-failure
step "simulated server" bash tests/sim/run-tests.sh
await_background

# Readers of outside input are built for libFuzzer meanwhile.
in_background "fuzz build" bash fuzz/run.sh --build
export ASAN_OPTIONS=abort_on_error=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
step "core tests (sanitizers)" tests/with-secret-service.sh ctest --test-dir build-asan --output-on-failure
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
await_background

# The page and the real window run alone: some of their tests watch the page keep painting.
step "page in Chromium" bash tests/page/run.sh
# The real window under Xvfb, with the binaries of the first build.
step "window end to end" env VANTRA_BIN=build/src/shell/vantra VANTRA_CLI=build/src/cli/vantra-cli \
  VANTRA_DRAG_SOURCE=build/tests/e2e/drag_source bash tests/e2e/run.sh

# Every saved reproducer of the fuzz targets, then a short run of each, one per processor
# (fuzz/run.sh 600 or more for a real search).
step "fuzz reproducers" bash fuzz/run.sh --regressions
step "fuzz (short run)" env FUZZ_PARALLEL="$jobs" FUZZ_SEED="${VANTRA_FUZZ_SEED:-1}" \
    bash fuzz/run.sh "${VANTRA_FUZZ_SECONDS:-20}"

step "secrets absent from the logs" node tests/secrecy-scan.mjs "$VANTRA_TEST_SECRETS" "$VANTRA_TEST_LOGS" \
  build/Testing/Temporary build-asan/Testing/Temporary

if [ ${#failed[@]} -ne 0 ]; then
  echo "ÉCHEC : ${failed[*]}"
  exit 1
fi
echo "Toutes les suites de tests sont passées."
