#!/usr/bin/env bash
# Picture box benchmarks: builds Release with the benchmarks, makes a 24-megapixel JPEG
# (6000 x 4000, plasma and noise), runs bench_picture, times djpeg on the same file and reports
# the peak memory of opening the picture.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
jpeg="${OMBRISK_BENCH_JPEG:-/tmp/ombrisk_bench_24mp.jpg}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRISK_BENCH=ON -DOMBRISK_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target bench_picture >/dev/null

if [ ! -s "$jpeg" ]; then
  echo "making $jpeg"
  convert -size 1500x1000 -seed 7 plasma:fractal -resize '6000x4000!' -attenuate 0.4 +noise Gaussian ppm:- \
    | cjpeg -quality 90 > "$jpeg"
fi
ls -l "$jpeg"

echo "== djpeg, full decode of the same file (best of 5)"
best=""
for i in 1 2 3 4 5; do
  start=$(date +%s%N)
  djpeg "$jpeg" > /dev/null
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
done
echo "djpeg: ${best} ms"
/usr/bin/time -f "djpeg peak resident memory: %M KB" djpeg "$jpeg" > /dev/null

echo "== bench_picture"
OMBRISK_BENCH_JPEG="$jpeg" QT_QPA_PLATFORM=offscreen "$build/bench/bench_picture" --benchmark_repetitions=1 "$@"

echo "== peak memory of opening the picture and drawing the first frame"
QT_QPA_PLATFORM=offscreen "$build/bench/bench_picture" --peak-memory "$jpeg"
QT_QPA_PLATFORM=offscreen /usr/bin/time -f "whole process peak resident memory: %M KB" \
  "$build/bench/bench_picture" --peak-memory "$jpeg" >/dev/null
