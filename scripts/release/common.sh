# Shared by the release build and its checks: the cache outside the clone, the Debian mirror of
# this machine, source downloads pinned by hash, Debian roots made once and reused, and commands
# run inside a root in a mount namespace of their own (nothing stays mounted afterwards).
# Sourced, not run.

KV_RELEASE_CACHE=${KV_RELEASE_CACHE:-/var/cache/kv-release}
KV_RELEASE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

log() { printf '[release] %s\n' "$*" >&2; }
die() { printf '[release] error: %s\n' "$*" >&2; exit 1; }

need_root() {
  [ "$(id -u)" -eq 0 ] || die "this step makes and enters Debian roots (debootstrap, chroot): run it as root"
}

# Installs host packages that are missing (debootstrap, xz, ...).
host_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing on this machine: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The Debian archive this machine's apt uses (KV_DEBIAN_MIRROR overrides it).
debian_mirror() {
  if [ -n "${KV_DEBIAN_MIRROR:-}" ]; then echo "${KV_DEBIAN_MIRROR%/}"; return; fi
  local uri
  uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
        sed -n -e 's/^URIs:[[:space:]]*//p' -e 's/^deb\(-src\)\?[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?//p' |
        tr ' \t' '\n\n' | grep -E '^https?://.*/debian/?$' | head -n 1)
  [ -n "$uri" ] || die "no Debian archive in this machine's apt sources; set KV_DEBIAN_MIRROR"
  echo "${uri%/}"
}

# Downloads every file of sources.lock into the cache (kept between runs) and checks its hash.
fetch_sources() {
  local dir=$KV_RELEASE_CACHE/sources pkg folder file sum
  mkdir -p "$dir"
  while read -r pkg folder file sum; do
    case "$pkg" in ''|'#'*) continue ;; esac
    if [ -f "$dir/$file" ] && echo "$sum  $dir/$file" | sha256sum -c --status; then continue; fi
    local url
    url="$(debian_mirror)/$folder/$file"
    log "fetching $file"
    curl -fsSL --retry 3 -o "$dir/$file.part" "$url" ||
      die "cannot fetch $url (a pinned version gone from the archive: update scripts/release/sources.lock)"
    echo "$sum  $dir/$file.part" | sha256sum -c --status ||
      { rm -f "$dir/$file.part"; die "$file does not have the hash pinned in sources.lock"; }
    mv "$dir/$file.part" "$dir/$file"
  done < "$KV_RELEASE_DIR/sources.lock"
}

# make_root NAME SUITE PACKAGES: a Debian root (minbase, then PACKAGES, blank-separated, through
# apt with no recommends) in the cache, made once; a root whose recipe changed is made again.
# Made aside and renamed, so an interrupted run never leaves half a root in place. Downloaded
# packages are kept for the next root.
make_root() {
  local name=$1 suite=$2 packages=$3
  local root=$KV_RELEASE_CACHE/roots/$name recipe="$suite $packages"
  if [ -f "$root/.kv-recipe" ] && [ "$(cat "$root/.kv-recipe")" = "$recipe" ]; then
    echo "$root"; return 0
  fi
  host_packages debootstrap
  local debs=$KV_RELEASE_CACHE/debs/$suite rootlog=$KV_RELEASE_CACHE/roots/$name.log
  mkdir -p "$KV_RELEASE_CACHE/roots" "$debs/partial"
  rm -rf "$root" "$root.tmp"
  log "making the $suite root $name (once, then kept in $KV_RELEASE_CACHE)"
  debootstrap --variant=minbase --cache-dir="$debs" "$suite" "$root.tmp" "$(debian_mirror)" > "$rootlog" 2>&1 ||
    { tail -n 20 "$rootlog" >&2; die "debootstrap of $suite failed (log: $rootlog)"; }
  # shellcheck disable=SC2086
  in_root "$root.tmp" --bind "$debs" /var/cache/apt/archives -- env DEBIAN_FRONTEND=noninteractive bash -c \
    'apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@"' apt $packages >> "$rootlog" 2>&1 ||
    { tail -n 20 "$rootlog" >&2; die "installing the packages of the $suite root failed (log: $rootlog)"; }
  in_root "$root.tmp" -- apt-get clean
  echo "$recipe" > "$root.tmp/.kv-recipe"
  mv "$root.tmp" "$root"
  echo "$root"
}

# in_root ROOT [--bind HOST_PATH ROOT_PATH]... -- COMMAND...: runs COMMAND in ROOT with /proc,
# /dev and /sys of this machine, in a private mount namespace.
in_root() {
  local root=$1; shift
  local binds=()
  while [ "${1:-}" = --bind ]; do binds+=("$2" "$3"); shift 3; done
  [ "${1:-}" = -- ] && shift
  # The root is a mount of its own, so programs inside see their volume in /proc/self/mountinfo.
  local script='set -e; root=$1; shift; n=$1; shift
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    while [ "$n" -gt 0 ]; do mkdir -p "$root/$2"; mount --bind "$1" "$root/$2"; shift 2; n=$((n-1)); done
    exec chroot "$root" "$@"'
  unshare --mount --propagation private --fork \
    bash -c "$script" in_root "$root" $(( ${#binds[@]} / 2 )) "${binds[@]}" "$@"
}
