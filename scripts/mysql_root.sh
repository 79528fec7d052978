#!/usr/bin/env bash
# Makes the root that the test stand's MySQL target runs from, once: Debian unstable (sid) with
# Debian's MySQL server and client (9.x), made by debootstrap from this machine's Debian mirror.
# The stand runs the server and its clients in it through chroot (tests/stand/README.md).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/need_root.sh"

usage() {
  cat <<'EOF'
usage: scripts/mysql_root.sh

Prints the path of the root that the test stand's MySQL target runs from, after making it when
it is missing or made by an older recipe: Debian unstable with Debian's MySQL server and client,
made by debootstrap from this machine's Debian mirror (HARBEX_SID_MIRROR names another) in
/opt/harbex/mysql-sid (HARBEX_MYSQL_ROOT names another). Making it takes about 15 minutes and
600 MB on disk; nothing else of this machine changes. scripts/test.sh and
scripts/migrate.sh --database mysql make it when they need it.

  -h, --help   this help
EOF
}

no_arguments mysql_root.sh "$@"
need_root scripts/mysql_root.sh "it makes its root with debootstrap and installs MySQL in it (chroot)"
export DEBIAN_FRONTEND=noninteractive

MYSQL_ROOT=${HARBEX_MYSQL_ROOT:-/opt/harbex/mysql-sid}
# The machine's own mirror (the first URIs line of its Debian sources), unless one is named.
mirror=${HARBEX_SID_MIRROR:-$(awk '$1 == "URIs:" { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)}
mirror=${mirror:-http://deb.debian.org/debian}
packages=(mysql-server-core mysql-client)
recipe="sid minbase: ${packages[*]}; 1"

in_root() {
  unshare --mount --propagation private -- /bin/bash -euo pipefail -c '
    root=$1
    shift
    mount -t proc proc "$root/proc"
    mount --bind /dev "$root/dev"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive "$@"
  ' in_root "$MYSQL_ROOT" "$@"
}

make_root() {
  echo "Making the MySQL root $MYSQL_ROOT (Debian sid) ..." >&2
  # A root left half made, or made by an older recipe, is made again from nothing.
  rm -rf "$MYSQL_ROOT"
  mkdir -p "$(dirname "$MYSQL_ROOT")"
  debootstrap --variant=minbase sid "$MYSQL_ROOT" "$mirror" > "$MYSQL_ROOT.log" 2>&1 ||
    { tail -n 20 "$MYSQL_ROOT.log" >&2; exit 1; }
  # No service starts inside the root; the stand starts the server itself.
  printf '#!/bin/sh\nexit 101\n' > "$MYSQL_ROOT/usr/sbin/policy-rc.d"
  chmod +x "$MYSQL_ROOT/usr/sbin/policy-rc.d"
  # The mirror's unstable Release file may be past its date: it is still signed.
  { in_root apt-get -o Acquire::Check-Valid-Until=false update -qq &&
    in_root apt-get install -y -qq --no-install-recommends "${packages[@]}" &&
    in_root apt-get clean; } >> "$MYSQL_ROOT.log" 2>&1 || { tail -n 20 "$MYSQL_ROOT.log" >&2; exit 1; }
  [ -x "$MYSQL_ROOT/usr/sbin/mysqld" ] && [ -x "$MYSQL_ROOT/usr/bin/mysql" ] ||
    { echo "mysql_root.sh: the root has no mysqld or mysql client" >&2; exit 1; }
  echo "$recipe" > "$MYSQL_ROOT/.harbex-root"
}

# Runs side by side (several test runs on a fresh machine) wait for one another here.
mkdir -p "$(dirname "$MYSQL_ROOT")"
exec 9> "$MYSQL_ROOT.lock"
flock 9
if [ ! -f "$MYSQL_ROOT/.harbex-root" ] || [ "$(cat "$MYSQL_ROOT/.harbex-root")" != "$recipe" ]; then
  make_root
fi
echo "$MYSQL_ROOT"
