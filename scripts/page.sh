#!/usr/bin/env bash
# The plug-in's page for a person to click through: the test stand with the panel stand-in and
# sample accounts, up until Ctrl-C.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/need_root.sh"

usage() {
  cat <<'EOF_USAGE'
usage: scripts/page.sh [--python 3.7|3.12] [--port N]

Builds the plug-in, brings up the test stand (a target with aaPanel's stand-ins and a cPanel
source behind its own sshd) and serves the plug-in's page inside a panel-like window on
127.0.0.1:N (default 8780), with a cpmove archive to import and the same account on the source.
It prints the address and stays up until Ctrl-C. It installs the build's and the stand's Debian
packages on this machine first where they are missing (scripts/setup.sh: this changes the machine).

  --python 3.7|3.12   the interpreter that runs the plug-in (default 3.12)
  --port N            the port on 127.0.0.1 (reach it from elsewhere with ssh -L)
  -h, --help          this help
EOF_USAGE
}

fail_usage() {
  echo "page.sh: $1" >&2
  usage >&2
  exit 2
}

version=3.12
port=8780
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --python) [ $# -ge 2 ] || fail_usage "--python needs a version"; version=$2; shift 2 ;;
    --port) [ $# -ge 2 ] || fail_usage "--port needs a number"; port=$2; shift 2 ;;
    *) fail_usage "unknown option: $1" ;;
  esac
done
case "$version" in 3.7|3.12) ;; *) fail_usage "--python takes 3.7 or 3.12, not $version" ;; esac
[[ "$port" =~ ^[1-9][0-9]{0,4}$ ]] && [ "$port" -le 65535 ] || fail_usage "--port takes a port number, not $port"
need_root scripts/page.sh "it installs packages, builds in a root of its own and runs the test stand's machines"

python=$("$top/scripts/interpreter.sh" "$version")
"$top/scripts/setup.sh" test
echo "Building the plug-in (about 4 minutes the first time, seconds later) ..."
"$top/scripts/build.sh" >/dev/null
state="$top/build/stand-page"
stand="$top/tests/stand/stand"
echo "Starting the test stand in $state ..."
"$stand" up "$state"
trap '"$stand" down "$state"' EXIT
"$stand" run "$state" --python "$python" --plugin-dir "$top/build/plugin" --source plain -- \
  "$python" "$top/tests/fixtures/page/serve.py" --port "$port"
