#!/usr/bin/env bash
# The main job: builds the plug-in, brings up the test stand with a sample account on a source,
# migrates it through the plug-in's entry file as aaPanel's page would, and prints the report.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/need_root.sh"

usage() {
  cat <<'EOF'
usage: scripts/migrate.sh [--python 3.7|3.12] [--source cpanel-archive|cpanel-ssh|plesk]
                          [--database mariadb|mysql] [--keep]

Migrates a sample account between the test stand's throwaway machines, through the plug-in's
entry file as aaPanel's page would (connect, start_scan, job, start_import, job), and prints the
job log as it grows, then the report. It installs the build's and the stand's Debian packages on
this machine first where they are missing (scripts/setup.sh: this changes the machine).

  --python 3.7|3.12   the interpreter that runs the plug-in (default 3.12): pyenv's, or the one
                      of that version among HX_PYTHONS
  --source KIND       cpanel-archive: a cpmove archive on this server (the default);
                      cpanel-ssh: the same account on a cPanel server, packaged there by pkgacct;
                      plesk: a Plesk webspace, read over SSH
  --database SERVER   the target's database server: mariadb (this machine's Debian package, the
                      default) or mysql (MySQL 9 from a Debian unstable root, made once)
  --keep              keep the stand up at the end and open a shell in the job's folder on the
                      target (without a terminal: until interrupted)
  -h, --help          this help
EOF
}

fail_usage() {
  echo "migrate.sh: $1" >&2
  usage >&2
  exit 2
}

version=3.12
source=cpanel-archive
database=mariadb
keep=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --python) [ $# -ge 2 ] || fail_usage "--python needs a version"; version=$2; shift 2 ;;
    --source) [ $# -ge 2 ] || fail_usage "--source needs a kind"; source=$2; shift 2 ;;
    --database) [ $# -ge 2 ] || fail_usage "--database needs a server"; database=$2; shift 2 ;;
    --keep) keep=(--keep); shift ;;
    *) fail_usage "unknown option: $1" ;;
  esac
done
case "$version" in 3.7|3.12) ;; *) fail_usage "--python takes 3.7 or 3.12, not $version" ;; esac
case "$database" in mariadb|mysql) ;; *) fail_usage "--database takes mariadb or mysql, not $database" ;; esac
case "$source" in
  cpanel-archive) kind=cpanel_file; account="a cPanel backup archive (cpmove) on the target" ;;
  cpanel-ssh) kind=cpanel_ssh; account="a cPanel server's account, packaged there with pkgacct" ;;
  plesk) kind=plesk_ssh; account="a Plesk server's webspace, read over SSH" ;;
  *) fail_usage "--source takes cpanel-archive, cpanel-ssh or plesk, not $source" ;;
esac
need_root scripts/migrate.sh "it installs packages, builds in a root of its own and runs the test stand's machines"

# The build's interpreters first, so that a missing one stops the job before anything is
# installed; the plug-in runs on the one of the version asked.
"$top/scripts/interpreter.sh" 3.7 3.12 >/dev/null || exit 1
python=$("$top/scripts/interpreter.sh" "$version")
python_version=$("$python" -c 'import platform; print(platform.python_version())')

mysql_root=${HARBEX_MYSQL_ROOT:-/opt/harbex/mysql-sid}
if [ "$database" = mariadb ]; then
  server_version=$(dpkg-query -W -f='${Version}' mariadb-server 2>/dev/null || true)
  server_version=${server_version:-"(to be installed below)"}
  server="MariaDB $server_version, this machine's Debian package mariadb-server"
else
  server_version=$(dpkg-query --admindir="$mysql_root/var/lib/dpkg" -W -f='${Version}' mysql-server-core 2>/dev/null || true)
  server_version=${server_version:-"9 (its root is made below)"}
  server="MySQL $server_version from the Debian unstable root $mysql_root"
fi
echo "Harbex's main job: one migration of ${account}, in the test stand."
echo "  plug-in run by:    Python $python_version ($python)"
echo "  target's database: $server"
echo

"$top/scripts/setup.sh" test
if [ -n "${HX_PYTHONS:-}" ]; then
  echo "Building the plug-in for $HX_PYTHONS (about 4 minutes the first time, seconds later) ..."
else
  echo "Building the plug-in for Python 3.7 and 3.12 (about 4 minutes the first time, seconds later) ..."
fi
# A line for each module, program and library that the build links, with CMake's share of the
# whole done, rather than its line for every file compiled; a build with nothing to do says nothing.
"$top/scripts/build.sh" | sed -nu 's/^\[ *\([0-9]*%\)\] Linking CXX [a-z ]* \([^ ]*\)$/  \1 made \2/p'
if [ "$database" = mysql ] && [ ! -f "$mysql_root/.harbex-root" ]; then
  echo "Making the Debian unstable root for MySQL in $mysql_root (once: about 15 minutes, 600 MB on disk) ..."
  "$top/scripts/mysql_root.sh" >/dev/null
fi

state="$top/build/stand-migrate"
stand="$top/tests/stand/stand"
echo "Starting the test stand in $state: a target (aaPanel's stand-ins, $database) and a source behind its own sshd ..."
"$stand" up "$state" --database "$database"
trap '"$stand" down "$state"' EXIT
"$stand" run "$state" --python "$python" --plugin-dir "$top/build/plugin" --source plain \
  --database "$database" -- \
  "$python" "$top/tests/fixtures/e2e/migrate.py" --source "$kind" "${keep[@]}"
