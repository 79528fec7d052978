#!/usr/bin/env bash
# Installs the plug-in into aaPanel's plug-in folder: the built modules, the child guard and the
# plug-in's own files, each replaced in one rename. It writes nothing outside that folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/need_root.sh"

usage() {
  cat <<'EOF'
usage: scripts/install.sh [--no-build] [DIR]

Installs the plug-in into DIR, aaPanel's plug-in folder (default /www/server/panel/plugin/harbex):
the modules of both interpreters, the child guard, harbex_main.py, worker.py, info.json, and the
plug-in's page index.html with its icon.png. The folder's data/ (the plug-in's SSH key) and
anything else in it stay as they are; the parent folder must exist. Nothing outside DIR is
written, and no package is installed for it.

When build/plugin is missing or older than the sources, it builds first (scripts/build.sh, which
does change this machine: see its --help).

  --no-build   install build/plugin as it is (say, built on another machine); fail if it is
               incomplete
  -h, --help   this help
EOF
}

build=yes
dir=""
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --no-build) build=no; shift ;;
    -*) echo "install.sh: unknown option: $1" >&2; usage >&2; exit 2 ;;
    *) [ -z "$dir" ] || { echo "install.sh: one folder at most" >&2; usage >&2; exit 2; }
       dir=$1; shift ;;
  esac
done
dir=${dir:-/www/server/panel/plugin/harbex}
need_root scripts/install.sh "aaPanel's plug-in folder belongs to root"

built="$top/build/plugin"
modules=(hx_common hx_reqs hx_maildns hx_import hx_cpanel hx_plesk hx_worker hx_api)

# The files of one install, or nothing when one of them is missing.
plugin_files() {
  local name found files=()
  for name in "${modules[@]}"; do
    found=("$built/$name".cpython-*.so)
    [ -f "${found[0]}" ] || return 1
    files+=("${found[@]}")
  done
  for name in child_guard copy_relay copy_receiver; do
    [ -f "$built/$name" ] || return 1
    files+=("$built/$name")
  done
  for name in "$top"/plugin/*; do
    [ -f "$built/${name##*/}" ] || return 1
    files+=("$built/${name##*/}")
  done
  printf '%s\n' "${files[@]}"
}

stale() {
  [ -f "$top/build/.plugin-built" ] || return 0
  [ -n "$(find "$top/src" "$top/plugin" "$top/cmake" "$top/CMakeLists.txt" -newer "$top/build/.plugin-built" \
            -print -quit)" ]
}

# What build/plugin lacks of a whole build, one a line: a module of either interpreter, a program
# that the modules run beside them, or a file of plugin/.
missing_parts() {
  local name interpreter found
  for name in "${modules[@]}"; do
    for interpreter in 37:3.7 312:3.12; do
      found=("$built/$name".cpython-"${interpreter%%:*}"*.so)
      [ -f "${found[0]}" ] || echo "$name for Python ${interpreter#*:}"
    done
  done
  for name in child_guard copy_relay copy_receiver "$top"/plugin/*; do
    [ -f "$built/${name##*/}" ] || echo "${name##*/}"
  done
}

# Refuses a build that is not whole, naming what it lacks.
whole_build() {
  local missing
  missing=$(missing_parts | paste -sd, - | sed 's/,/, /g')
  if [ -n "$missing" ]; then
    echo "install.sh: $built does not hold a whole build (it lacks $missing); run scripts/build.sh first" >&2
    exit 1
  fi
  if ! plugin_files >/dev/null; then
    echo "install.sh: $built does not hold a whole build (it lacks a file of the plug-in's); run scripts/build.sh first" >&2
    exit 1
  fi
}

if [ -n "$(missing_parts)" ] || ! plugin_files >/dev/null || { [ "$build" = yes ] && stale; }; then
  [ "$build" = yes ] || whole_build
  echo "The plug-in is not built, or older than its sources: building it first (scripts/build.sh) ..." >&2
  "$top/scripts/build.sh"
fi
whole_build
mapfile -t files < <(plugin_files)

parent=$(dirname "$dir")
[ -d "$parent" ] || { echo "install.sh: $parent does not exist (is aaPanel installed here?)" >&2; exit 1; }
[ -d "$dir" ] || mkdir -m 755 "$dir"

# A module that aaPanel's web process has loaded must not change under it: each file is written
# beside its place and then renamed over it, so the process keeps the old one until it restarts.
partial=""
trap '[ -z "$partial" ] || rm -f "$partial"' EXIT
for file in "${files[@]}"; do
  name=${file##*/}
  partial="$dir/.$name.installing"
  cp --no-preserve=all "$file" "$partial"
  if [ -x "$file" ]; then chmod 755 "$partial"; else chmod 644 "$partial"; fi
  mv -f "$partial" "$dir/$name"
  partial=""
done
echo "Installed the plug-in into $dir (${#files[@]} files)."
