#!/usr/bin/env bash
# From a fresh machine: installs the build's dependencies, builds every module for both
# interpreters inside the release root (glibc 2.31 at most, scripts/release_build.sh) and installs
# the plug-in files into the directory given (default build/plugin only).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/release_build.sh"
if [ $# -ge 1 ]; then
  cmake --install "$top/build" --prefix "$1"
fi
