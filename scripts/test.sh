#!/usr/bin/env bash
# Installs what is needed, builds Ombrisk with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test with CTest on Qt's offscreen platform.
# OMBRISK_SANITIZE=thread runs the same tests under ThreadSanitizer instead (build-tsan/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
sanitize="${OMBRISK_SANITIZE:-address,undefined}"
dir=build-asan
[ "$sanitize" = "thread" ] && dir=build-tsan
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRISK_SANITIZE="$sanitize"
cmake --build "$dir" -j "$(nproc)"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp:${TSAN_OPTIONS:-}"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 300
