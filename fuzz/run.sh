#!/usr/bin/env bash
# Builds the fuzz targets (if needed) and runs each for a bounded time.
#
#   fuzz/run.sh [seconds-per-target] [target...]   fuzz each target (default 60 s)
#   fuzz/run.sh --regressions                      replay the saved reproducers only
#   fuzz/run.sh --build                            build the targets only
#
# Environment: BUILD_DIR (default build-fuzz at the top of the repository),
# CXX (default clang++-16), JOBS (build jobs, default 2), FUZZ_PARALLEL (targets fuzzed at
# once, default 1), FUZZ_SEED (libFuzzer's random seed; unset, each run draws its own: the test
# command fixes it, so that its short run goes down the same inputs on every machine).
# Exits non-zero when a target crashes or an invariant breaks; the crashing
# input is left in fuzz/artifacts/<target>/ (copy it to fuzz/regressions/<target>/).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${BUILD_DIR:-$root/build-fuzz}"
targets_all=(fuzz_settings fuzz_graphql_answers fuzz_media_transfer fuzz_json_api
             fuzz_body_text fuzz_file_names fuzz_idno_rule fuzz_upload_address fuzz_object_records)

mode=fuzz
seconds=60
targets=()
for arg in "$@"; do
    case "$arg" in
        --regressions) mode=regressions ;;
        --build) mode=build ;;
        -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
        ''|*[!0-9]*) targets+=("$arg") ;;
        *) seconds="$arg" ;;
    esac
done
[ ${#targets[@]} -eq 0 ] && targets=("${targets_all[@]}")

# Configured every time (seconds): a target added since the last run is then known to the build.
if [ ! -f "$build/CMakeCache.txt" ]; then
    CXX="${CXX:-clang++-16}" cmake -S "$here" -B "$build" >/dev/null
else
    cmake -S "$here" -B "$build" >/dev/null
fi
cmake --build "$build" -j "${JOBS:-2}" --target "${targets[@]}"
[ "$mode" = build ] && exit 0

# Leaks are not what these runs look for (glib keeps some allocations for life).
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Fuzzes one target for the time given; writes what came of it to $build/<target>.outcome.
fuzz_one() {
    local target=$1 binary="$build/$1"
    local work="$build/corpus/$target" artifacts="$here/artifacts/$target"
    mkdir -p "$work" "$artifacts"
    {
        echo "== $target: ${seconds}s"
        if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
                ${FUZZ_SEED:+-seed="$FUZZ_SEED"} -print_final_stats=1 -artifact_prefix="$artifacts/" \
                "$work" "$here/corpus/$target" >"$build/$target.log" 2>&1; then
            grep -E '^stat::number_of_executed_units|^Done|^#[0-9]+ *DONE' "$build/$target.log" | tail -n 2
        else
            echo "!! $target crashed, see $build/$target.log; input in $artifacts/"
            grep -E 'ERROR|invariant broken|runtime error|SUMMARY' "$build/$target.log" | head -n 5 || true
        fi
    } >"$build/$target.outcome"
}

status=0
for target in "${targets[@]}"; do
    binary="$build/$target"
    if [ "$mode" = regressions ]; then
        dir="$here/regressions/$target"
        shopt -s nullglob
        cases=("$dir"/*)
        shopt -u nullglob
        # The seeds are replayed too: they are quick and cover the ordinary answers.
        cases+=("$here/corpus/$target"/*)
        echo "== $target: ${#cases[@]} inputs"
        if ! "$binary" -runs=0 "${cases[@]}" >"$build/$target.regressions.log" 2>&1; then
            echo "!! $target failed, see $build/$target.regressions.log"
            tail -n 30 "$build/$target.regressions.log"
            status=1
        fi
        continue
    fi
    # Up to FUZZ_PARALLEL targets run side by side; what came of each is told, in order, at the end.
    while [ "$(jobs -pr | wc -l)" -ge "${FUZZ_PARALLEL:-1}" ]; do wait -n || true; done
    fuzz_one "$target" &
done
wait
for target in "${targets[@]}"; do
    [ "$mode" = regressions ] && break
    cat "$build/$target.outcome"
    grep -q '^!!' "$build/$target.outcome" && status=1
done
exit "$status"
