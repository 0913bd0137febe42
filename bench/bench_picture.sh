#!/usr/bin/env bash
# Picture box benchmarks: builds Release with the benchmarks, makes JPEGs of 1, 6, 24 and 96
# megapixels (plasma and noise, 3:2), then
#   1. the cold open: a fresh process per open, from the file read to the first stretched frame,
#      interleaved with djpeg's whole run on the same file (RUNS pairs per file, default 21);
#      djpeg's own peak memory once per file;
#   2. the start as the user meets it, on a private Xvfb display (bench/open_timer presses the keys
#      through XTEST and sees the windows' first drawing through DAMAGE): the launch to the open
#      dialog's first drawing against a bare Qt program showing the same dialog (bench/bare_dialog),
#      and Return in the dialog to the main window's first drawing against djpeg's whole run on
#      the same file (1, 6 and 24 MP); interleaved pairs (START_RUNS, default 21), medians;
#   3. live repainting against Qt's smooth scale (repetitions interleaved at random) and the rest
#      of bench_picture's Google Benchmark cases on the 24-megapixel file.
# Extra arguments go to the Google Benchmark run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
dir="${OMBRISK_BENCH_DIR:-/tmp/ombrisk_bench_pictures}"
runs="${RUNS:-21}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRISK_BENCH=ON -DOMBRISK_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target bench_picture ombrisk open_timer bare_dialog >/dev/null
bench="$build/bench/bench_picture"

# A W x H JPEG: a 1500 x 1000 plasma scaled up with Gaussian noise, made in four horizontal stripes
# so that ImageMagick's default resource limits allow 96 megapixels, and streamed into cjpeg.
make_jpeg() {
  local w=$1 h=$2 out=$3 i
  [ -s "$out" ] && return
  echo "making $out"
  [ -s "$dir/plasma.png" ] || convert -size 1500x1000 -seed 7 plasma:fractal "$dir/plasma.png"
  {
    printf 'P6\n%d %d\n255\n' "$w" "$h"
    for i in 0 1 2 3; do
      convert "$dir/plasma.png" -crop "1500x250+0+$((250 * i))" +repage -resize "${w}x$((h / 4))!" \
        -seed $((7 + i)) -attenuate 0.4 +noise Gaussian -depth 8 rgb:-
    done
  } | cjpeg -quality 90 > "$out.part"
  mv "$out.part" "$out"
}
mkdir -p "$dir"
make_jpeg 1224 816 "$dir/1mp.jpg"
make_jpeg 3000 2000 "$dir/6mp.jpg"
make_jpeg 6000 4000 "$dir/24mp.jpg"
make_jpeg 12000 8000 "$dir/96mp.jpg"
ls -l "$dir"/*.jpg
echo "THP: $(cat /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || echo none)"

echo "== cold open: fresh process, read to first stretched 552 x 392 frame, vs djpeg's whole run (medians)"
"$bench" --cold-open "$runs" "$dir"/1mp.jpg "$dir"/6mp.jpg "$dir"/24mp.jpg "$dir"/96mp.jpg
for f in 1mp 6mp 24mp 96mp; do
  /usr/bin/time -f "djpeg $f.jpg peak resident memory: %M KB" djpeg -outfile /dev/null "$dir/$f.jpg"
done

echo "== the start as the user meets it (medians of interleaved pairs)"
start_runs="${START_RUNS:-21}"
home="$(mktemp -d /tmp/ombrisk_bench_home.XXXXXX)"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$home/display" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; rm -rf "$home"' EXIT
for ((i = 0; i < 100; ++i)); do [ -s "$home/display" ] && break; sleep 0.1; done
display="$(cat "$home/display")"
# The program's own settings and Qt's go to a home of their own; no server answers the page reads.
export DISPLAY=":$display" HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home/run" OMBRISK_SERVER_HOST="127.0.0.1:1"
mkdir -p "$home/run" && chmod 700 "$home/run"
timer="$build/bench/open_timer"
# pairs NAME A... -- B...: START_RUNS interleaved pairs of two timings (the order alternates).
pairs() {
  local name=$1 i a b
  shift
  local -a first=() second=()
  while [ "$1" != "--" ]; do first+=("$1"); shift; done
  shift
  second=("$@")
  for ((i = 0; i < start_runs; ++i)); do
    if ((i % 2)); then b=$("${second[@]}"); a=$("${first[@]}"); else a=$("${first[@]}"); b=$("${second[@]}"); fi
    echo "$a $b"
  done | python3 -c '
import statistics, sys
rows = [tuple(map(float, l.split())) for l in sys.stdin if l.strip()]
a = statistics.median(r[0] for r in rows); b = statistics.median(r[1] for r in rows)
q = sorted(r[0] / r[1] for r in rows)
print("%-28s %8.1f ms %8.1f ms   ratio %.2fx (pairs: %.2f-%.2f middle half)" % (sys.argv[1], a, b, statistics.median(q), q[len(q) // 4], q[(3 * len(q)) // 4]))' "$name"
}
echo "                                program  reference"
pairs "launch to the dialog" "$timer" launch "$build/ombrisk" -- "$timer" launch "$build/bench/bare_dialog"
for f in 1mp 6mp 24mp; do
  pairs "open $f: Return to the window" "$timer" open "$dir/$f.jpg" "$build/ombrisk" -- \
    "$timer" run djpeg -outfile /dev/null "$dir/$f.jpg"
done

echo "== repaint at 1600 x 1200 against Qt's smooth scale, 24 MP source (decoded 3000 x 2000)"
OMBRISK_BENCH_JPEG="$dir/24mp.jpg" QT_QPA_PLATFORM=offscreen "$bench" \
  --benchmark_filter='RepaintAtSize/1600/1200|QtSmoothScale' --benchmark_repetitions=15 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true "$@"

echo "== all cases once"
OMBRISK_BENCH_JPEG="$dir/24mp.jpg" QT_QPA_PLATFORM=offscreen "$bench" "$@"
