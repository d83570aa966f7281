#!/usr/bin/env bash
# The file users get: dist/setup (with dist/kvget, dist/kvsign and the demo product's installer
# dist/demoinstaller), built so that it runs on any x86_64 desktop with glibc 2.31 or newer and
# GTK 3. Everything is built inside a Debian 11 root (its compiler, C library and GTK headers),
# with the libraries other than the C library and GTK linked in statically from Debian's source
# packages. The same commit gives the same bytes. As root; the roots, sources and static
# libraries are kept in KV_RELEASE_CACHE (default /var/cache/kv-release) between runs.
#   scripts/build-release.sh [--out DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/release/common.sh"

out=$top/dist
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) die "unknown option $1" ;;
  esac
done

need_root
started=$(date +%s)
# One build at a time uses the cache's root.
mkdir -p "$KV_RELEASE_CACHE"
exec 9> "$KV_RELEASE_CACHE/.build-lock"
flock 9
# The time stamp of everything the build writes into the files: the commit's, or a fixed one.
SOURCE_DATE_EPOCH=$(git -C "$top" log -1 --format=%ct 2>/dev/null || echo 1700000000)
export SOURCE_DATE_EPOCH

host_packages debootstrap xz-utils curl python3 binutils
fetch_sources

# The build root: Debian 11 with the packages of build-root.lock, at exactly those versions.
lock=$KV_RELEASE_DIR/build-root.lock
packages=$(sed -n 's/^include[[:space:]]\+//p' "$lock")
root=$(make_root build-bullseye bullseye "$packages")
installed=$(in_root "$root" -- dpkg-query -W -f '${Package}=${Version}\n' | sort)
wanted=$(awk '/^[a-z0-9]/ && !/^include/' "$lock" | sort)
if [ "$installed" != "$wanted" ]; then
  if [ "${KV_RELEASE_UPDATE_LOCK:-}" = 1 ]; then
    { sed -n '/^#/p;/^include/p' "$lock"; echo "$installed"; } > "$lock.new" && mv "$lock.new" "$lock"
    log "build-root.lock updated from the root"
  else
    log "the root differs from build-root.lock; installing the pinned versions"
    # shellcheck disable=SC2086
    in_root "$root" -- env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --allow-downgrades $wanted >/dev/null ||
      die "cannot install the versions of build-root.lock"
    installed=$(in_root "$root" -- dpkg-query -W -f '${Package}=${Version}\n' | sort)
    [ "$installed" = "$wanted" ] || { diff <(echo "$wanted") <(echo "$installed") >&2 || true;
      die "the build root does not match build-root.lock (KV_RELEASE_UPDATE_LOCK=1 rewrites the lock)"; }
  fi
fi

# The static libraries, built again only when their sources, recipe or root change.
deps_key=$(cat "$KV_RELEASE_DIR/sources.lock" "$KV_RELEASE_DIR/build-deps.sh" "$lock" | sha256sum | cut -c1-16)
if [ "$(cat "$root/opt/kvdeps/.key" 2>/dev/null)" != "$deps_key" ]; then
  log "building the static libraries (once per change of their sources)"
  rm -rf "$root/build/sources" && mkdir -p "$root/build/sources"
  while read -r pkg folder file sum; do
    case "$pkg" in ''|'#'*) continue ;; esac
    cp "$KV_RELEASE_CACHE/sources/$file" "$root/build/sources/"
  done < "$KV_RELEASE_DIR/sources.lock"
  cp "$KV_RELEASE_DIR/build-deps.sh" "$root/build/"
  # Their own fixed time stamp: the libraries do not change with the commit that first built them.
  in_root "$root" -- env -u SOURCE_DATE_EPOCH bash /build/build-deps.sh /opt/kvdeps >&2
  echo "$deps_key" > "$root/opt/kvdeps/.key"
fi

# The project's files as they are in this work tree (tracked and new, not ignored), always at
# the same place in the root, so no path of this clone reaches the build.
log "building setup in the root"
# A clean build every time: the sources of another clone may be older than the last outputs.
rm -rf "$root/build/src" "$root/build/out"
mkdir -p "$root/build/src"
(cd "$top" && git ls-files -z --cached --others --exclude-standard |
  tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$root/build/src"
in_root "$root" -- env SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" TZ=UTC LC_ALL=C bash -c '
  set -e
  cmake -S /build/src -B /build/out -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_PORTABLE=ON \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DKV_DEPS_PREFIX=/opt/kvdeps -DKV_BUILD_TESTS=OFF -DKV_DEV_PKI=OFF >/dev/null
  cmake --build /build/out -j "$(nproc)" --target setup kvget kvsign demoinstaller' >&2

mkdir -p "$out"
for f in setup:src/setup kvget:tools/kvget/kvget kvsign:tools/kvsign/kvsign demoinstaller:tools/demoinstaller/demoinstaller; do
  install -m 0755 "$root/build/out/${f#*:}" "$out/${f%%:*}"
done

python3 "$KV_RELEASE_DIR/report.py" --map "$root/build/out/setup.map" "$out/setup" "$out/kvget" "$out/kvsign" "$out/demoinstaller"
log "done in $(( $(date +%s) - started )) s: $out"
