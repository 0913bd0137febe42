#!/usr/bin/env bash
# Picture box benchmarks: builds Release with the benchmarks, makes JPEGs of 1, 6, 24 and 96
# megapixels (plasma and noise, 3:2), then
#   1. the cold open: a fresh process per open, from the file read to the first stretched frame,
#      interleaved with djpeg's whole run on the same file (RUNS pairs per file, default 21);
#      djpeg's own peak memory once per file;
#   2. live repainting against Qt's smooth scale (repetitions interleaved at random) and the rest
#      of bench_picture's Google Benchmark cases on the 24-megapixel file.
# Extra arguments go to the Google Benchmark run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
dir="${OMBRISK_BENCH_DIR:-/tmp/ombrisk_bench_pictures}"
runs="${RUNS:-21}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRISK_BENCH=ON -DOMBRISK_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target bench_picture >/dev/null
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

echo "== repaint at 1600 x 1200 against Qt's smooth scale, 24 MP source (decoded 3000 x 2000)"
OMBRISK_BENCH_JPEG="$dir/24mp.jpg" QT_QPA_PLATFORM=offscreen "$bench" \
  --benchmark_filter='RepaintAtSize/1600/1200|QtSmoothScale' --benchmark_repetitions=15 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true "$@"

echo "== all cases once"
OMBRISK_BENCH_JPEG="$dir/24mp.jpg" QT_QPA_PLATFORM=offscreen "$bench" "$@"
