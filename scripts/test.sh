#!/usr/bin/env bash
# Sets up this machine (Debian 12) and runs the whole test suite:
#   0. the tree's own rules: formatting (clang-format) and the layers of the includes,
#   1. the core's tests (GoogleTest, through CTest) against a private Secret Service,
#   2. the same tests built with AddressSanitizer and UndefinedBehaviorSanitizer,
#   3. the Node suites: the simulated server, the page in Chromium, the real window under Xvfb,
#   4. the fuzz targets: their saved reproducers, then a short run of each,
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

# The simulated CollectiveAccess server that the core's tests start (Node packages from npm).
step "simulated server packages" bash -c 'cd tests/sim && { [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error; }'

step "style" bash scripts/check-style.sh

# Both builds treat a compiler warning as an error.
step "build" build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRA_WERROR=ON
step "core tests" tests/with-secret-service.sh ctest --test-dir build --output-on-failure

step "sanitizer build" build build-asan -DCMAKE_BUILD_TYPE=Debug -DVANTRA_SANITIZE=ON -DVANTRA_BUILD_SHELL=OFF \
  -DVANTRA_WERROR=ON
export ASAN_OPTIONS=abort_on_error=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
step "core tests (sanitizers)" tests/with-secret-service.sh ctest --test-dir build-asan --output-on-failure
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

step "simulated server" bash tests/sim/run-tests.sh
step "page in Chromium" bash tests/page/run.sh
# The real window under Xvfb, with the binaries of the first build.
step "window end to end" env VANTRA_BIN=build/src/shell/vantra VANTRA_CLI=build/src/cli/vantra-cli \
  VANTRA_DRAG_SOURCE=build/tests/e2e/drag_source bash tests/e2e/run.sh

# Readers of outside input under libFuzzer: every saved reproducer, then a short run of each target
# (fuzz/run.sh 600 or more for a real search).
step "fuzz reproducers" bash fuzz/run.sh --regressions
step "fuzz (short run)" bash fuzz/run.sh "${VANTRA_FUZZ_SECONDS:-20}"

step "secrets absent from the logs" node tests/secrecy-scan.mjs "$VANTRA_TEST_SECRETS" "$VANTRA_TEST_LOGS" \
  build/Testing/Temporary build-asan/Testing/Temporary

if [ ${#failed[@]} -ne 0 ]; then
  echo "ÉCHEC : ${failed[*]}"
  exit 1
fi
echo "Toutes les suites de tests sont passées."
