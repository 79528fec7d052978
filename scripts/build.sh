#!/usr/bin/env bash
# Builds every module for both interpreters inside the Debian 11 build root (glibc 2.31 at most,
# scripts/release_build.sh) into build/plugin; given a folder, installs the plug-in there after.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/need_root.sh"

usage() {
  cat <<'EOF'
usage: scripts/build.sh [DIR]

Builds the eight modules and the child guard for Python 3.7 and 3.12 (pyenv's, or the two
interpreters named by HX_PYTHONS="/path/python3.7 /path/python3.12") into build/plugin, with
the plug-in's own files beside them. With DIR, then installs them there (scripts/install.sh).

The first build on a machine installs debootstrap and dpkg-dev here if they are missing
(scripts/setup.sh build) and makes the Debian 11 build root /opt/harbex/bullseye, in which the
compiler runs; nothing else of this machine changes. Later builds compile only what changed.
EOF
}

case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  -*) echo "build.sh: unknown option: $1" >&2; usage >&2; exit 2 ;;
esac
[ $# -le 1 ] || { echo "build.sh: one folder at most" >&2; usage >&2; exit 2; }
need_root scripts/build.sh "it makes the build root in /opt/harbex and compiles inside it (chroot, mount namespaces)"

# The interpreters first, so that a missing one stops the build before anything is made.
"$top/scripts/interpreter.sh" 3.7 3.12 >/dev/null || exit 1
"$top/scripts/setup.sh" build
"$top/scripts/release_build.sh"
# What scripts/install.sh compares the sources with.
touch "$top/build/.plugin-built"
if [ $# -ge 1 ]; then
  "$top/scripts/install.sh" --no-build "$1"
fi
