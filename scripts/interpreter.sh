#!/usr/bin/env bash
# Prints the path of pyenv's interpreter of the version given (3.7 or 3.12), the newest patch
# level found, as the build finds it.
set -euo pipefail
version=${1:?usage: interpreter.sh 3.7|3.12}
for root in "${PYENV_ROOT:-}" "$HOME/.pyenv" /root/.pyenv; do
  [ -n "$root" ] || continue
  found=$(ls -d "$root"/versions/"$version".*/bin/python"$version" 2>/dev/null | sort -V | tail -n 1)
  if [ -n "$found" ]; then
    echo "$found"
    exit 0
  fi
done
echo "no pyenv Python $version found (in \$PYENV_ROOT, ~/.pyenv or /root/.pyenv): install it with" \
  "pyenv (pyenv install $version), or name the interpreters in HX_PYTHONS" >&2
exit 1
