#!/usr/bin/env bash
# Installs from Debian everything that the build and the test stand need.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  # the build
  build-essential cmake pybind11-dev nlohmann-json3-dev libpcre2-dev libyaml-cpp-dev
  # the test stand: its machines and the real services and tools the system uses
  python3 util-linux mount procps psmisc e2fsprogs iproute2
  mariadb-server mariadb-client openssh-server openssh-client sshpass rsync
  pure-ftpd cron openssl bind9-utils php-cli tar python3-yaml
  postgresql postgresql-client dovecot-core dovecot-pgsql
  # Flask and cachelib for the worker's panel substitute (aaPanel's own interpreter has them;
  # the tests give pyenv's interpreters a module path with only these and what they need)
  python3-flask python3-cachelib
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  # Services must not start on the host: the test stand starts its own inside its machines.
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Debian's libyaml-cpp.a is not position-independent, so it cannot go into an extension module.
# The same Debian source package is built once as a position-independent static library.
YAMLCPP_PREFIX=/opt/harbex/yaml-cpp
if [ ! -f "$YAMLCPP_PREFIX/lib/libyaml-cpp.a" ]; then
  apt-get install -y -qq --no-install-recommends dpkg-dev >/dev/null
  work=$(mktemp -d)
  mkdir -p "$work/lists/partial" "$work/parts"
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$work/parts/src.sources"
  apt_src=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/parts" -o "Dir::State::Lists=$work/lists")
  apt-get "${apt_src[@]}" update -qq
  (cd "$work" && apt-get "${apt_src[@]}" source --download-only -qq "yaml-cpp=$(dpkg-query -W -f='${source:Version}' libyaml-cpp-dev)" &&
     dpkg-source -x yaml-cpp_*.dsc yaml-cpp >/dev/null)
  cmake -S "$work/yaml-cpp" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DYAML_BUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF -DCMAKE_INSTALL_PREFIX="$YAMLCPP_PREFIX" >/dev/null
  cmake --build "$work/build" -j4 >/dev/null
  cmake --install "$work/build" >/dev/null
  rm -rf "$work"
fi
