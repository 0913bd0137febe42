#!/usr/bin/env bash
# Installs what is needed, builds Ombrisk (Release) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRISK_TESTS=OFF
cmake --build build-release --target ombrisk
exec ./build-release/ombrisk "$@"
