#!/usr/bin/env bash
# Builds every module for both interpreters (or those of HX_PYTHONS, a space-separated list of
# paths) in build/, compiled and linked inside the release root so that they need glibc 2.31 at
# most. The interpreters are asked on this machine; only their headers are seen inside the root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/release_env.sh"
. "$top/scripts/need_root.sh"

usage() {
  cat <<'EOF'
usage: scripts/release_build.sh

Builds every module for Python 3.7 and 3.12 (pyenv's, or every interpreter that
HX_PYTHONS="/path/python3.7 /path/python3.12" names) into build/, compiled and linked inside the
Debian 11 build root (scripts/release_root.sh, which it makes first when it is missing), so that
the modules need glibc 2.31 at most. scripts/build.sh runs it; build with that.

  -h, --help   this help
EOF
}

no_arguments release_build.sh "$@"
need_root scripts/release_build.sh "it compiles inside the build root in /opt/harbex (chroot, mount namespaces)"

# The interpreters first, so that a missing one stops the build before the root is made.
if [ -n "${HX_PYTHONS:-}" ]; then
  read -r -a pythons <<< "$HX_PYTHONS"
  "$top/scripts/interpreter.sh" 3.7 3.12 >/dev/null || exit 1
else
  found=$("$top/scripts/interpreter.sh" 3.7 3.12) || exit 1
  mapfile -t pythons <<< "$found"
fi
"$top/scripts/release_root.sh" >/dev/null
info=()
binds=("$top")
for python in "${pythons[@]}"; do
  entry=$("$python" -c "import sys, sysconfig; print('py%d%d' % sys.version_info[:2], sysconfig.get_paths()['include'], sysconfig.get_config_var('EXT_SUFFIX'), sep='|')")
  info+=("$python|$entry")
  binds+=("ro:$(echo "$entry" | cut -d'|' -f2)")
done

# A build tree configured by another compiler (this machine's own, or an older root) is
# configured again; only CMake's own files go, since build/ also holds the test stand's state.
build="$top/build"
mkdir -p "$build"
stamp=$(cat "$RELEASE_ROOT/.harbex-root")
if [ -f "$build/CMakeCache.txt" ] && [ "$(cat "$build/.release-root" 2>/dev/null)" != "$stamp" ]; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
echo "$stamp" > "$build/.release-root"

release_in_root "${binds[@]}" -- /bin/sh -ec '
  cmake -S "$1" -B "$1/build" -DCMAKE_BUILD_TYPE=Release "-DHX_PY_INFO=$2" >/dev/null
  cmake --build "$1/build" -j"$(nproc)"' build "$top" "$(IFS=';'; echo "${info[*]}")"
