#!/usr/bin/env bash
# The test command: installs what the build and the test stand need, builds everything and runs
# every test under both interpreters (or the one named), each inside throwaway machines of the stand.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/need_root.sh"

usage() {
  cat <<'EOF'
usage: scripts/test.sh [--python 3.7|3.12] [-j N] [CTEST OPTIONS] [-- CTEST ARGUMENTS]

Installs on this machine what the build and the test stand need (scripts/setup.sh test: this
changes the machine), builds the plug-in (scripts/build.sh) and runs every test with CTest, each
inside throwaway machines of the test stand (tests/stand/README.md).

  --python 3.7|3.12   only the tests under that interpreter
  -j N                tests run side by side (default: the number of processors)
  -R REGEX, -E REGEX, -L REGEX, -LE REGEX, -I SPEC, --repeat MODE, --timeout SECONDS,
  -V, -VV, -N, --stop-on-failure, --rerun-failed, --schedule-random
                      passed to ctest (scripts/test.sh -R end_to_end); with --python, -R
                      takes a name with or without its prefix (py312.test_stand, test_stand)
  -- ARGUMENTS        every argument after -- goes to ctest unchanged
  -h, --help          this help

The tests' output goes to ctest's log; failing tests show theirs (--output-on-failure).
EOF
}

fail_usage() {
  echo "test.sh: $1" >&2
  usage >&2
  exit 2
}

tag=""
pattern=""
jobs=$(nproc)
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --python)
      [ $# -ge 2 ] || fail_usage "--python needs 3.7 or 3.12"
      case "$2" in
        3.7) tag=py37 ;;
        3.12) tag=py312 ;;
        *) fail_usage "--python needs 3.7 or 3.12, not $2" ;;
      esac
      shift 2 ;;
    -j)
      [ $# -ge 2 ] && [[ "$2" =~ ^[1-9][0-9]*$ ]] || fail_usage "-j needs a number"
      jobs=$2; shift 2 ;;
    -j[1-9]*)
      [[ "$1" =~ ^-j[1-9][0-9]*$ ]] || fail_usage "-j needs a number"
      jobs=${1#-j}; shift ;;
    -R)
      [ $# -ge 2 ] || fail_usage "-R needs a value"
      pattern=$2; shift 2 ;;
    -E|-L|-LE|-I|--repeat|--timeout)
      [ $# -ge 2 ] || fail_usage "$1 needs a value"
      ctest_args+=("$1" "$2"); shift 2 ;;
    -V|-VV|-N|--stop-on-failure|--rerun-failed|--schedule-random)
      ctest_args+=("$1"); shift ;;
    --) shift; ctest_args+=("$@"); break ;;
    *) fail_usage "unknown option: $1" ;;
  esac
done
# ctest takes one -R: the interpreter's prefix and the pattern given go into it together. A
# pattern that begins with that prefix itself (py312.NAME, ^py312\.NAME) goes on from it.
selection=()
if [ -n "$tag" ] && [ -n "$pattern" ]; then
  rest=$pattern
  for given in "^$tag\\." "^$tag." "$tag\\." "$tag."; do
    if [ "${pattern#"$given"}" != "$pattern" ]; then
      rest=${pattern#"$given"}
      break
    fi
  done
  if [ "$rest" != "$pattern" ]; then
    selection=(-R "^$tag\\.$rest")
  else
    selection=(-R "^$tag\\..*($pattern)")
  fi
elif [ -n "$tag" ]; then
  selection=(-R "^$tag\\.")
elif [ -n "$pattern" ]; then
  selection=(-R "$pattern")
fi
need_root scripts/test.sh "it installs packages, makes the build root and runs the test stand's machines"
# The build's interpreters first, so that a missing one stops the run before anything is installed.
"$top/scripts/interpreter.sh" 3.7 3.12 >/dev/null || exit 1

"$top/scripts/setup.sh" test
echo "Building the plug-in (scripts/build.sh; about 4 minutes the first time, seconds later) ..." >&2
"$top/scripts/build.sh"
cd "$top/build"
echo "Running the tests with ctest -j$jobs (about 20 minutes for all of them on a quiet machine) ..." >&2
# A selection that matches no test is an error, not a run of nothing.
exec ctest --output-on-failure --no-tests=error -j"$jobs" "${selection[@]}" "${ctest_args[@]}"
