#!/usr/bin/env bash
# Prints the path of the interpreter of each version given (3.7, 3.12), one a line, as the build
# finds them: among HX_PYTHONS when they are named, else pyenv's of the newest patch level. Of
# each one it does not find, it says what is missing and how to get it.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/interpreter.sh 3.7|3.12 ...

Prints the path of the Python interpreter of each version given, one a line: the one of that
version among HX_PYTHONS="/path/python3.7 /path/python3.12" when it is set, else pyenv's of the
newest patch level (in $PYENV_ROOT, ~/.pyenv or /root/.pyenv). Of each version it does not find
it says what is missing and how to get it, and then exits 1.
EOF
}

[ $# -gt 0 ] || { usage >&2; exit 2; }
case "$1" in -h|--help) usage; exit 0 ;; esac
for version in "$@"; do
  case "$version" in
    3.7|3.12) ;;
    *) echo "interpreter.sh: 3.7 or 3.12, not $version" >&2; usage >&2; exit 2 ;;
  esac
done

# The patch level that the README names for pyenv to install.
pyenv_name() {
  case "$1" in 3.7) echo 3.7.16 ;; 3.12) echo 3.12.1 ;; esac
}

# pyenv_python VERSION: pyenv's interpreter of that version, or nothing.
pyenv_python() {
  local root candidates
  for root in "${PYENV_ROOT:-}" "${HOME:-}/.pyenv" /root/.pyenv; do
    [ -n "$root" ] && [ "$root" != /.pyenv ] || continue
    candidates=("$root"/versions/"$1".*/bin/python"$1")
    [ -x "${candidates[0]}" ] || continue
    printf '%s\n' "${candidates[@]}" | sort -V | tail -n 1
    return
  done
}

# named_python VERSION: the interpreter of that version among HX_PYTHONS, or nothing.
named_python() {
  local candidate
  for candidate in "${named[@]}"; do
    if [ "$("$candidate" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "$1" ]; then
      echo "$candidate"
      return
    fi
  done
}

named=()
status=0
if [ -n "${HX_PYTHONS:-}" ]; then
  read -r -a named <<< "$HX_PYTHONS"
  # The build builds for every interpreter named, so each must run.
  for candidate in "${named[@]}"; do
    if ! "$candidate" -c '' 2>/dev/null; then
      echo "HX_PYTHONS names $candidate, which does not run as a Python interpreter." >&2
      status=1
    fi
  done
fi
found=()
for version in "$@"; do
  if [ ${#named[@]} -gt 0 ]; then
    python=$(named_python "$version")
    [ -n "$python" ] || echo "Python $version is missing: HX_PYTHONS names none of that version. Name one" \
      "there, or leave HX_PYTHONS unset to use pyenv's (pyenv install $(pyenv_name "$version"))." >&2
  else
    python=$(pyenv_python "$version")
    [ -n "$python" ] || echo "Python $version is missing: pyenv has none in \$PYENV_ROOT, ~/.pyenv or" \
      "/root/.pyenv. Install it with pyenv (pyenv install $(pyenv_name "$version")), or name the" \
      "interpreters in HX_PYTHONS=\"/path/python3.7 /path/python3.12\"." >&2
  fi
  [ -n "$python" ] || status=1
  found+=("$python")
done
[ "$status" -eq 0 ] || exit 1
printf '%s\n' "${found[@]}"
