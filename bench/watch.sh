#!/usr/bin/env bash
# Memory and descriptors of `vantra-cli watch` over folders of 0, 10,000 and 100,000 files, against
# the simulated GraphQL server: a folder whose files the history shows sent (the watch reads the
# listing and leaves them alone), and a folder of files that are all refused (each one goes
# through the runner and gets its line). In each run, once the folder is taken in, one new JPEG
# is renamed into place and must be uploaded: the watch still answers. Prints a Markdown table;
# nothing is checked against a limit.
#
#   bash bench/watch.sh [<build directory>]      default: build-bench
#
#   BENCH_WATCH_COUNTS="0 10000 100000"   folder sizes
#   BENCH_KEEP=1                          keeps the scratch directory (folders, outputs)
#
# The build directory gets -DVANTRA_BUILD_BENCH=ON (configured Release, without the window and the
# tests, when it has no cache yet); vantra-cli and vantra-bench-history are built there. Runs in
# a private D-Bus session with an unlocked keyring (tests/with-secret-service.sh). Needs node (the
# simulated server), ImageMagick's `convert` (scripts/install-deps.sh) and about 5 MB of disk per
# 10,000 files (the files are sparse: names and inodes only).
#
# Figures: *taken in*: from the start of the process until the watch has read the whole listing
# (the notice of the files already sent, or the last refused file's line). *peak RSS*: the
# kernel's high-water mark of the process's resident memory (VmHWM) at the end, after the new
# file was sent. *descriptors*: the most open descriptors seen (sampled every 0.1 s). *inotify
# watches*: from /proc/<pid>/fdinfo.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=$(realpath -m "${1:-$repo/build-bench}")
counts=${BENCH_WATCH_COUNTS:-"0 10000 100000"}

if [ -z "${VANTRA_BENCH_INNER:-}" ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTRA_BUILD_SHELL=OFF \
      -DVANTRA_BUILD_TESTS=OFF -DVANTRA_BUILD_BENCH=ON >/dev/null
  else
    cmake -S "$repo" -B "$build" -DVANTRA_BUILD_BENCH=ON >/dev/null
  fi
  cmake --build "$build" -j2 --target vantra-cli vantra-bench-history >/dev/null
  if [ ! -d "$repo/tests/sim/node_modules" ]; then
    (cd "$repo/tests/sim" && npm ci --no-audit --no-fund --loglevel=error)
  fi
  VANTRA_BENCH_INNER=1 exec "$repo/tests/with-secret-service.sh" bash "$0" "$build"
fi

cli=$build/src/cli/vantra-cli
fill=$build/bench/vantra-bench-history
work=$(mktemp -d /tmp/vantra-bench-watch.XXXXXX)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  if [ -z "${BENCH_KEEP:-}" ]; then rm -rf "$work"; else echo "Scratch directory: $work" >&2; fi
}
trap cleanup EXIT

node "$repo/tests/sim/server.js" --dialect graphql >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do grep -q '^SIM_READY' "$work/sim.out" && break; sleep 0.1; done
url=$(sed -n 's/^SIM_READY {"url":"\([^"]*\)"}$/\1/p' "$work/sim.out")
[ -n "$url" ] || { echo "simulated server not started" >&2; exit 1; }
printf '{"settings":{"url":"%s","login":"webservices","password":"webservices-pw","object_type":"image","representation_type":"front"}}' \
  "$url" | "$cli" save_settings - >/dev/null

# One real upload, for the server's address as the history writes it.
convert -size 64x64 xc:gray "$work/picture.jpg"
cp "$work/picture.jpg" "$work/L-1 face.jpg"
"$cli" upload_file "{\"path\":\"$work/L-1 face.jpg\",\"idno\":\"L-1\"}" >/dev/null
server=$("$cli" history '{}' | head -1 | node -e \
  'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).server))')
settings_folder=$XDG_CONFIG_HOME/com.corvane.vantra
# The floor of a process of the upload road: a batch of that one file (on the server already).
floor=$( { /usr/bin/time -f '%M' "$cli" upload_batch "{\"paths\":[\"$work/L-1 face.jpg\"]}" >/dev/null; } 2>&1 | tail -1)

now() { date +%s.%N; }
wait_for() {  # <seconds> <command…>: true once the command succeeds
  local limit=$1
  shift
  local until_time
  until_time=$(awk -v n="$(now)" -v l="$limit" 'BEGIN { print n + l }')
  until "$@"; do
    [ "$(awk -v n="$(now)" -v u="$until_time" 'BEGIN { print (n > u) }')" = 1 ] && return 1
    sample
    sleep 0.1
  done
}
sample() {  # the most open descriptors of the watch so far
  local count
  count=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
  [ "$count" -gt "$most_fds" ] && most_fds=$count
  return 0
}
listing_done() {
  grep -q '^Surveillance de' "$err" || return 1
  case $scenario in
    sent) [ "$count" -eq 0 ] || grep -q 'déjà envoyé' "$err" ;;
    refused) [ "$(grep -c '"status":"refused"' "$out")" -ge "$count" ] ;;
  esac
}
new_file_sent() { grep -q "\"filename\":\"$new\",.*\"status\":\"\\(uploaded\\|skipped\\)\"" "$out"; }

echo "| folder | files | taken in | peak RSS | descriptors (most) | inotify watches | threads | new file sent | exit after Ctrl-C |"
echo "|---|---:|---:|---:|---:|---:|---:|---|---:|"
for scenario in sent refused; do
  for count in $counts; do
    folder=$work/$scenario-$count
    mkdir -p "$folder"
    if [ "$scenario" = sent ]; then
      [ "$count" -gt 0 ] && seq -f "$folder/B-%.0f face.jpg" 1 "$count" | tr '\n' '\0' |
        xargs -0 truncate -s 2048
      "$fill" "$settings_folder" "$server" "$folder" "$count" 2048
    else
      [ "$count" -gt 0 ] && seq -f "$folder/note-%.0f.txt" 1 "$count" | tr '\n' '\0' |
        xargs -0 truncate -s 2048
    fi
    out=$work/$scenario-$count.out
    err=$work/$scenario-$count.err
    new="N-$scenario-$count face.jpg"
    most_fds=0
    started=$(now)
    "$cli" watch "{\"folder\":\"$folder\",\"settle_seconds\":1}" >"$out" 2>"$err" &
    pid=$!
    wait_for 600 listing_done || { echo "$scenario $count: listing not done" >&2; cat "$err" >&2; exit 1; }
    taken=$(awk -v s="$started" -v n="$(now)" 'BEGIN { printf "%.2f s", n - s }')
    cp "$work/picture.jpg" "$folder/$new.part"
    mv "$folder/$new.part" "$folder/$new"
    sent_new=yes
    wait_for 60 new_file_sent || sent_new=no
    sample
    hwm=$(awk '/^VmHWM/ { printf "%.1f MiB", $2 / 1024 }' "/proc/$pid/status")
    threads=$(awk '/^Threads/ { print $2 }' "/proc/$pid/status")
    watches=$(cat "/proc/$pid/fdinfo/"* 2>/dev/null | grep -c '^inotify wd:' || true)
    kill -INT "$pid"
    status=0
    wait "$pid" || status=$?
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' \
      "$([ "$scenario" = sent ] && echo "already sent (history)" || echo "all refused (not media)")" \
      "$count" "$taken" "$hwm" "$most_fds" "$watches" "$threads" "$sent_new" "$status"
    rm -rf "$folder"
  done
done
echo
echo "For comparison, \`vantra-cli upload_batch\` of one file (already on the server) in the same"
echo "session: peak RSS $(awk -v k="$floor" 'BEGIN { printf "%.1f MiB", k / 1024 }')."
echo "Load average $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores."
