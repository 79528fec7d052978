#!/usr/bin/env bash
# The test command: installs what the build and the test stand need, builds everything and runs
# every test under both interpreters (or the one named), each inside throwaway machines of the stand.
#
#   scripts/test.sh [--python 3.7|3.12] [further ctest arguments, e.g. -R end_to_end]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
only=()
if [ "${1:-}" = "--python" ]; then
  case "${2:-}" in
    3.7) only=(-R '^py37\.') ;;
    3.12) only=(-R '^py312\.') ;;
    *) echo "usage: $0 [--python 3.7|3.12] [ctest arguments]" >&2; exit 2 ;;
  esac
  shift 2
fi
"$top/scripts/build.sh"
cd "$top/build"
exec ctest --output-on-failure -j"$(nproc)" "${only[@]}" "$@"
