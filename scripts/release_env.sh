# Sourced by the release scripts: where the release root is, what goes into it, and how a
# command runs inside it.

RELEASE_ROOT=${HARBEX_RELEASE_ROOT:-/opt/harbex/bullseye}
BULLSEYE_MIRROR=${HARBEX_BULLSEYE_MIRROR:-http://deb.debian.org/debian}
# Bullseye's compiler and static libraries: the modules link these, so the glibc floor is its 2.31.
ROOT_PACKAGES=(g++ make cmake libpcre2-dev libgtest-dev)
# Header-only libraries, taken from this machine's release as the project uses them.
HEADER_PACKAGES=(pybind11-dev nlohmann-json3-dev)

# release_in_root [DIR... ] -- COMMAND...
# Runs COMMAND inside the root, in a mount namespace of its own in which each DIR of this machine
# is bound at the same path (read-only when written "ro:DIR"), with /proc, /dev and a clean
# environment.
release_in_root() {
  local binds=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    binds+=("$1")
    shift
  done
  shift
  unshare --mount --propagation private -- /bin/bash -euo pipefail -c '
    root=$1
    shift
    mount -t proc proc "$root/proc"
    mount --bind /dev "$root/dev"
    while [ "$1" != "--" ]; do
      dir=${1#ro:}
      mkdir -p "$root$dir"
      mount --bind "$dir" "$root$dir"
      if [ "$dir" != "$1" ]; then
        mount -o remount,bind,ro "$root$dir"
      fi
      shift
    done
    shift
    exec chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 "$@"
  ' release_in_root "$RELEASE_ROOT" "${binds[@]}" -- "$@"
}
