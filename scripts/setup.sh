#!/usr/bin/env bash
# Installs from Debian, on this machine, what the build and the test stand need. This changes the
# machine (its packages, and their services enabled for later boots); installing the plug-in into
# aaPanel needs none of it (scripts/install.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/need_root.sh"

usage() {
  cat <<'EOF'
usage: scripts/setup.sh [build|test]

Installs Debian packages on this machine, those that are missing:
  build   only what the build needs here (debootstrap and dpkg-dev, which make the Debian 11
          build root; the compiler lives in that root)
  test    the build's packages and the test stand's (MariaDB, PostgreSQL, Dovecot, Pure-FTPd,
          sshd, rsync, cron, ...); the default

No service is started meanwhile: a policy-rc.d is put in place for the install only, and
whatever /usr/sbin/policy-rc.d was before is put back, also when the install fails.
EOF
}

group=test
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  build|test) group=$1 ;;
  "") ;;
  *) echo "setup.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
esac
[ $# -le 1 ] || { echo "setup.sh: one argument at most" >&2; usage >&2; exit 2; }
need_root scripts/setup.sh "it installs Debian packages with apt-get"
export DEBIAN_FRONTEND=noninteractive

# The build, which compiles inside a Debian 11 root of its own (scripts/release_root.sh).
build_packages=(debootstrap dpkg-dev)
packages=(
  # CTest and the linkage checks, which run here
  cmake binutils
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
  # igzip, which the cPanel scan's decoder uses where it is installed
  isal
  # the page's tests: Debian's Chromium driven by Debian's python3-selenium, and the panel
  # window's jQuery
  chromium chromium-driver python3-selenium libjs-jquery fonts-dejavu-core
)
[ "$group" = test ] || packages=()

missing=()
for package in "${build_packages[@]}" "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
[ ${#missing[@]} -gt 0 ] || exit 0

# Services must not start on this machine while their packages are installed: the test stand
# starts its own inside its machines. The policy holds for this install only.
policy=/usr/sbin/policy-rc.d
saved_policy="$policy.harbex-saved.$$"
moved=no
ours=no
restore_policy() {
  if [ "$moved" = yes ]; then
    mv -f "$saved_policy" "$policy"
  elif [ "$ours" = yes ]; then
    rm -f "$policy"
  fi
}
trap restore_policy EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if [ -e "$policy" ] || [ -L "$policy" ]; then
  mv -f "$policy" "$saved_policy"
  moved=yes
else
  ours=yes
fi
printf '#!/bin/sh\nexit 101\n' > "$policy"
chmod 755 "$policy"

echo "Installing on this machine (apt-get): ${missing[*]}" >&2
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
