#!/usr/bin/env bash
# Time and peak memory of `vantra-cli preview_file` on large uncompressed TIFFs (100 MB and
# 300 MB), beside a small PNG for the floor of the process (its start and libvips's). Each figure
# is one whole `vantra-cli` process under /usr/bin/time: wall time from start to exit, and the
# kernel's high-water mark of its resident memory. Prints a Markdown table; nothing is checked
# against a limit.
#
#   bash bench/preview.sh [<build directory>]      default: build-bench
#
#   BENCH_PREVIEW_CLI_RUNS=5   runs per file
#   BENCH_KEEP=1               keeps the scratch directory (the pictures, the previews)
#
# Without a vantra-cli in the build directory, it is built there (Release, without the window
# and the tests, -j2). The pictures are made with ImageMagick (`convert`, scripts/install-deps.sh)
# and read from the page cache, as a file just copied or scanned is.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${1:-$repo/build-bench}
runs=${BENCH_PREVIEW_CLI_RUNS:-5}
cli=$build/src/cli/vantra-cli

if [ ! -x "$cli" ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTRA_BUILD_SHELL=OFF \
      -DVANTRA_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" -j2 --target vantra-cli >/dev/null
fi

work=$(mktemp -d /tmp/vantra-bench-preview.XXXXXX)
if [ -z "${BENCH_KEEP:-}" ]; then trap 'rm -rf "$work"' EXIT; else echo "Scratch directory: $work" >&2; fi
# The command reads no settings, but the program sets up its configuration home at start.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$HOME"

# small.png: the process's floor; 5mib.jpg: the file of the intake figures of bench.mjs (noise
# encoded by ImageMagick, padded with zero bytes to 5 MiB); the TIFFs: 8-bit RGB, uncompressed,
# width × height × 3 bytes of pixels.
pictures=(small.png 5mib.jpg 100mb.tif 300mb.tif)
convert -size 640x480 gradient:navy-gold "$work/small.png"
side=1544
while :; do
  convert -size "${side}x$((side * 3 / 4))" xc:gray +noise Random -quality 92 "$work/5mib.jpg"
  [ "$(stat -c %s "$work/5mib.jpg")" -le 5242880 ] && break
  side=$((side * 9 / 10))
done
truncate -s 5242880 "$work/5mib.jpg"
convert -size 5800x5800 gradient:navy-gold -depth 8 -compress none "$work/100mb.tif"
convert -size 10000x10000 gradient:navy-gold -depth 8 -compress none "$work/300mb.tif"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "| file | size | wall time (median, min–max) | peak RSS (median, min–max) | preview |"
echo "|---|---:|---|---|---:|"
for name in "${pictures[@]}"; do
  file=$work/$name
  : >"$work/figures"
  for _ in $(seq "$runs"); do
    /usr/bin/time -o "$work/time" -f '%e %M' "$cli" preview_file "{\"path\":\"$file\"}" \
      >"$work/$name.preview"
    cat "$work/time" >>"$work/figures"
  done
  seconds=$(cut -d' ' -f1 "$work/figures")
  kib=$(cut -d' ' -f2 "$work/figures")
  printf '| %s | %s | %.2f s (%.2f–%.2f) | %.1f MiB (%.1f–%.1f) | %s bytes |\n' "$name" \
    "$(awk -v b="$(stat -c %s "$file")" 'BEGIN { printf (b < 1e6 ? "%.0f kB" : "%.1f MB"), (b < 1e6 ? b / 1e3 : b / 1e6) }')" \
    "$(median <<<"$seconds")" "$(sort -g <<<"$seconds" | head -1)" "$(sort -g <<<"$seconds" | tail -1)" \
    "$(awk -v k="$(median <<<"$kib")" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="$(sort -g <<<"$kib" | head -1)" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="$(sort -g <<<"$kib" | tail -1)" 'BEGIN { print k / 1024 }')" \
    "$(stat -c %s "$work/$name.preview")"
done
echo
echo "$runs runs per file; load average $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores."
