# Sourced by the commands in scripts/: a command that needs root says so before it does anything.

# need_root COMMAND WHY: exits with a word on what COMMAND needs root for, unless run as root.
need_root() {
  [ "$(id -u)" -eq 0 ] && return 0
  echo "$1 must run as root: $2." >&2
  echo "Run it again as root (sudo $1 ...)." >&2
  exit 1
}
