#!/usr/bin/env bash
# Makes the root that release builds are compiled in, once: Debian 11 (bullseye) with its own
# compiler, C library and static libraries, so that the modules need no newer glibc than 2.31.
# The headers that the project uses as this machine's release has them (pybind11, nlohmann-json)
# are unpacked into it from this machine's packages, and this machine's yaml-cpp source package is
# built in it as a position-independent static library into /opt/harbex/yaml-cpp (inside the root).
# This machine's libyaml, the parser of its PyYAML, is built the same way into /opt/harbex/libyaml
# as a step of its own, so that a root made before it gets it too; the modules link libyaml, and
# yaml-cpp stays only because the root's recipe names it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/release_env.sh"
. "$top/scripts/need_root.sh"

usage() {
  cat <<'EOF'
usage: scripts/release_root.sh

Prints the path of the Debian 11 root that the build compiles in, after making it when it is
missing or made by an older recipe: debootstrap of bullseye with its compiler, CMake and static
libraries, from HARBEX_BULLSEYE_MIRROR (default deb.debian.org), in /opt/harbex/bullseye
(HARBEX_RELEASE_ROOT names another), with this machine's pybind11 and nlohmann-json headers and
its libyaml built in it. Making it takes about 2 minutes, 115 MB from the mirror and 600 MB on
disk; nothing else of this machine changes. scripts/build.sh makes it when it needs it.

  -h, --help   this help
EOF
}

no_arguments release_root.sh "$@"
need_root scripts/release_root.sh "it makes $RELEASE_ROOT with debootstrap and builds in it (chroot)"
export DEBIAN_FRONTEND=noninteractive

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"   # apt's downloads run as _apt

# fetch_source PACKAGE[=VERSION] DIR: this machine's Debian source package, unpacked into DIR.
fetch_source() {
  local parts="$work/parts" lists="$work/lists" download
  if [ ! -d "$parts" ]; then
    mkdir -p "$lists/partial" "$parts"
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$parts/src.sources"
  fi
  local apt_src=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$parts" -o "Dir::State::Lists=$lists")
  [ -f "$work/lists.done" ] || { apt-get "${apt_src[@]}" update -qq && touch "$work/lists.done"; }
  download=$(mktemp -d "$work/src.XXXXXX")
  chmod 755 "$download"
  (cd "$download" && apt-get "${apt_src[@]}" source --download-only -qq "$1" &&
     dpkg-source -x ./*.dsc "$2" >/dev/null 2>&1)
}

make_root() {
  echo "Making the Debian 11 build root $RELEASE_ROOT with debootstrap (once: about 2 minutes and" \
    "115 MB from the Debian mirror, 600 MB on disk) ..." >&2
  # A root left half made, or made by an older recipe, is made again from nothing. Its mounts live
  # only in the private namespaces of release_in_root, so none outlives the command that made it.
  rm -rf "$RELEASE_ROOT"
  mkdir -p "$(dirname "$RELEASE_ROOT")"
  packages=$(IFS=,; echo "${ROOT_PACKAGES[*]}")
  debootstrap --variant=minbase --include="$packages" bullseye "$RELEASE_ROOT" "$BULLSEYE_MIRROR" \
    > "$RELEASE_ROOT.log" 2>&1 || { tail -n 20 "$RELEASE_ROOT.log" >&2; exit 1; }

  (cd "$work" && apt-get download -qq "${HEADER_PACKAGES[@]}")
  for deb in "$work"/*.deb; do
    dpkg-deb -x "$deb" "$RELEASE_ROOT"
  done

  # yaml-cpp: this machine's Debian source package (Debian's own libyaml-cpp.a is not
  # position-independent, so it cannot go into an extension module).
  fetch_source yaml-cpp "$RELEASE_ROOT/tmp/yaml-cpp"
  release_in_root -- /bin/sh -ec '
    cmake -S /tmp/yaml-cpp -B /tmp/yaml-cpp/build -DCMAKE_BUILD_TYPE=Release -DYAML_BUILD_SHARED_LIBS=OFF \
      -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
      -DYAML_CPP_BUILD_CONTRIB=OFF -DCMAKE_INSTALL_PREFIX=/opt/harbex/yaml-cpp >/dev/null
    cmake --build /tmp/yaml-cpp/build -j"$(nproc)" >/tmp/yaml-cpp.log 2>&1 || { tail -n 30 /tmp/yaml-cpp.log >&2; exit 1; }
    cmake --install /tmp/yaml-cpp/build >/dev/null
    rm -rf /tmp/yaml-cpp /tmp/yaml-cpp.log'

  echo "$recipe" > "$RELEASE_ROOT/.harbex-root"
}

# libyaml: the version this machine's PyYAML is built on, so that the YAML reader and the safe
# loader read every file alike. Static and position-independent, like yaml-cpp above. The
# version file is written last, so that a step cut short runs again.
add_libyaml() {
  local version
  version=$(dpkg-query -W -f='${Version}' libyaml-0-2 2>/dev/null || true)
  [ -n "$version" ] || version=$(apt-cache policy libyaml-0-2 | awk '$1 == "Candidate:" && $2 != "(none)" { print $2 }')
  [ -n "$version" ] || { echo "release_root.sh: this machine's Debian offers no libyaml" >&2; exit 1; }
  local prefix="$RELEASE_ROOT/opt/harbex/libyaml"
  local stamp="libyaml $version static PIC"
  if [ "$(cat "$prefix/.version" 2>/dev/null)" = "$stamp" ]; then
    return
  fi
  echo "Building libyaml $version in the release root ..." >&2
  rm -rf "$prefix" "$RELEASE_ROOT/tmp/libyaml"
  fetch_source "libyaml=$version" "$RELEASE_ROOT/tmp/libyaml"
  release_in_root -- /bin/sh -ec '
    cmake -S /tmp/libyaml -B /tmp/libyaml/build -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
      -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/opt/harbex/libyaml >/dev/null
    cmake --build /tmp/libyaml/build -j"$(nproc)" >/tmp/libyaml.log 2>&1 || { tail -n 30 /tmp/libyaml.log >&2; exit 1; }
    cmake --install /tmp/libyaml/build >/dev/null
    rm -rf /tmp/libyaml /tmp/libyaml.log'
  echo "$stamp" > "$prefix/.version"
}

recipe="bullseye minbase: ${ROOT_PACKAGES[*]}; headers: ${HEADER_PACKAGES[*]}; yaml-cpp static PIC; 1"
if [ ! -f "$RELEASE_ROOT/.harbex-root" ] || [ "$(cat "$RELEASE_ROOT/.harbex-root")" != "$recipe" ]; then
  make_root
fi
# Builds that run side by side wait for one another here rather than build libyaml twice.
exec 9> "$RELEASE_ROOT/.libyaml.lock"
flock 9
add_libyaml
exec 9>&-
echo "$RELEASE_ROOT"
