#!/usr/bin/env bash
# Makes the root that release builds are compiled in, once: Debian 11 (bullseye) with its own
# compiler, C library and static libraries, so that the modules need no newer glibc than 2.31.
# The headers that the project uses as this machine's release has them (pybind11, nlohmann-json)
# are unpacked into it from this machine's packages, and this machine's yaml-cpp source package is
# built in it as a position-independent static library into /opt/harbex/yaml-cpp (inside the root).
#
#   scripts/release_root.sh     prints the root's path, after making it if it is missing or older
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/release_env.sh"

recipe="bullseye minbase: ${ROOT_PACKAGES[*]}; headers: ${HEADER_PACKAGES[*]}; yaml-cpp static PIC; 1"
if [ -f "$RELEASE_ROOT/.harbex-root" ] && [ "$(cat "$RELEASE_ROOT/.harbex-root")" = "$recipe" ]; then
  echo "$RELEASE_ROOT"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
echo "Making the release root $RELEASE_ROOT (Debian bullseye) ..." >&2
# A root left half made, or made by an older recipe, is made again from nothing. Its mounts live
# only in the private namespaces of release_in_root, so none outlives the command that made it.
rm -rf "$RELEASE_ROOT"
mkdir -p "$(dirname "$RELEASE_ROOT")"
packages=$(IFS=,; echo "${ROOT_PACKAGES[*]}")
debootstrap --variant=minbase --include="$packages" bullseye "$RELEASE_ROOT" "$BULLSEYE_MIRROR" \
  > "$RELEASE_ROOT.log" 2>&1 || { tail -n 20 "$RELEASE_ROOT.log" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"   # apt's downloads run as _apt
(cd "$work" && apt-get download -qq "${HEADER_PACKAGES[@]}")
for deb in "$work"/*.deb; do
  dpkg-deb -x "$deb" "$RELEASE_ROOT"
done

# yaml-cpp: this machine's Debian source package (Debian's own libyaml-cpp.a is not
# position-independent, so it cannot go into an extension module).
mkdir -p "$work/lists/partial" "$work/parts" "$work/src"
sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$work/parts/src.sources"
apt_src=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/parts" -o "Dir::State::Lists=$work/lists")
apt-get "${apt_src[@]}" update -qq
(cd "$work/src" && apt-get "${apt_src[@]}" source --download-only -qq yaml-cpp &&
   dpkg-source -x yaml-cpp_*.dsc "$RELEASE_ROOT/tmp/yaml-cpp" >/dev/null 2>&1)
release_in_root -- /bin/sh -ec '
  cmake -S /tmp/yaml-cpp -B /tmp/yaml-cpp/build -DCMAKE_BUILD_TYPE=Release -DYAML_BUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF -DCMAKE_INSTALL_PREFIX=/opt/harbex/yaml-cpp >/dev/null
  cmake --build /tmp/yaml-cpp/build -j"$(nproc)" >/tmp/yaml-cpp.log 2>&1 || { tail -n 30 /tmp/yaml-cpp.log >&2; exit 1; }
  cmake --install /tmp/yaml-cpp/build >/dev/null
  rm -rf /tmp/yaml-cpp /tmp/yaml-cpp.log'

echo "$recipe" > "$RELEASE_ROOT/.harbex-root"
echo "$RELEASE_ROOT"
