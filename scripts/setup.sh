#!/usr/bin/env bash
# Installs from Debian everything that the build and the test stand need.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  # the build, which compiles inside a Debian 11 root of its own (scripts/release_root.sh), and
  # CTest and the linkage checks, which run here
  debootstrap dpkg-dev cmake binutils
  # the test stand: its machines and the real services and tools the system uses
  python3 util-linux mount procps psmisc e2fsprogs iproute2
  mariadb-server mariadb-client openssh-server openssh-client sshpass rsync
  pure-ftpd cron openssl bind9-utils php-cli tar python3-yaml
  # a clock of its own for the cron daemon, which shows when it runs a line
  faketime
  # the shells a source may log its users in with, beside bash: what a command sent there is tried on
  dash busybox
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
