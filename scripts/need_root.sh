# Sourced by the commands in scripts/: a command that needs root says so before it does anything,
# and one that takes no arguments reads them alike.

# need_root COMMAND WHY: exits with a word on what COMMAND needs root for, unless run as root.
need_root() {
  [ "$(id -u)" -eq 0 ] && return 0
  echo "$1 must run as root: $2." >&2
  echo "Run it again as root (sudo $1 ...)." >&2
  exit 1
}

# no_arguments COMMAND ARG...: for a command that takes no arguments: -h or --help prints its
# usage (the command's own `usage` function), anything else is refused with it.
no_arguments() {
  local name=$1
  shift
  case "${1:-}" in
    -h|--help) usage; exit 0 ;;
    "") ;;
    *) echo "$name: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
}
