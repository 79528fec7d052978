#!/usr/bin/env bash
# Builds everything and runs every test under both interpreters inside the test stand.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build" -j"$(nproc)"
cd "$top/build"
exec ctest --output-on-failure -j"$(nproc)" "$@"
