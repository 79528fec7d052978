#!/usr/bin/env bash
# From a fresh machine: installs the build's dependencies, builds every module for both
# interpreters and installs the plug-in files into the directory given (default build/plugin only).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build" -j"$(nproc)"
if [ $# -ge 1 ]; then
  cmake --install "$top/build" --prefix "$1"
fi
