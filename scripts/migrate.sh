#!/usr/bin/env bash
# The main job: builds the plug-in, brings up the test stand with a sample account on a source,
# migrates it through the plug-in's entry file as aaPanel's page would, and prints the report.
#
#   scripts/migrate.sh [--python 3.7|3.12] [--source cpanel-archive|cpanel-ssh|plesk]
#                      [--database mariadb|mysql] [--keep]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: $0 [--python 3.7|3.12] [--source cpanel-archive|cpanel-ssh|plesk] [--database mariadb|mysql] [--keep]" >&2
  exit 2
}

version=3.12
source=cpanel-archive
database=mariadb
keep=()
while [ $# -gt 0 ]; do
  case "$1" in
    --python) [ $# -ge 2 ] || usage; version=$2; shift 2 ;;
    --source) [ $# -ge 2 ] || usage; source=$2; shift 2 ;;
    --database) [ $# -ge 2 ] || usage; database=$2; shift 2 ;;
    --keep) keep=(--keep); shift ;;
    *) usage ;;
  esac
done
case "$version" in 3.7|3.12) ;; *) usage ;; esac
case "$database" in mariadb|mysql) ;; *) usage ;; esac
case "$source" in
  cpanel-archive) kind=cpanel_file; stand_source=plain ;;
  cpanel-ssh) kind=cpanel_ssh; stand_source=plain ;;
  plesk) kind=plesk_ssh; stand_source=plain ;;
  *) usage ;;
esac

"$top/scripts/build.sh" >/dev/null
python=$("$top/scripts/interpreter.sh" "$version")

state="$top/build/stand-migrate"
stand="$top/tests/stand/stand"
echo "Bringing up the test stand in $state ..."
"$stand" up "$state" --database "$database"
trap '"$stand" down "$state"' EXIT
"$stand" run "$state" --python "$python" --plugin-dir "$top/build/plugin" --source "$stand_source" \
  --database "$database" -- \
  "$python" "$top/tests/fixtures/e2e/migrate.py" --source "$kind" "${keep[@]}"
