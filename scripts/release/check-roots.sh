#!/usr/bin/env bash
# The release file where users are: fresh Debian 11 and Debian 13 roots (minbase, the GTK 3
# library, ca-certificates and one font package; made once and kept in the cache). In each,
# `setup --quiet` installs the demo product from the dev server on 127.0.0.1, trusting the dev CA
# through SSL_CERT_FILE; in the Debian 13 root the window opens on an X server and on a headless
# Wayland compositor, paints, and ends with 0 on SIGTERM as on a desktop's close.
#   check-roots.sh DIST_DIR BUILD_DIR   (BUILD_DIR: a development build: devserver, kvsign, xshot, devpki)
set -euo pipefail
source "$(dirname "$0")/common.sh"
if [ ! -x "$1/setup" ]; then log "no release in $1: run scripts/build-release.sh first"; exit 77; fi
dist=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
need_root
# The roots and port 8443 serve one check at a time.
mkdir -p "$KV_RELEASE_CACHE"
exec 9> "$KV_RELEASE_CACHE/.check-lock"
flock 9
host_packages debootstrap xvfb xauth xdotool weston
for f in "$dist/setup" "$dist/demoinstaller" "$build/tools/devserver/devserver" "$build/tools/kvsign/kvsign" \
         "$build/tools/xshot/xshot" "$build/devpki/ca.pem"; do
  [ -e "$f" ] || die "missing $f (scripts/build-release.sh and a development build come first)"
done

work=$(mktemp -d /tmp/kv-roots.XXXXXX)
shots=$build/screens/release
mkdir -p "$shots"
pids=()
roots=()
# Whatever setup left running inside ROOT (its report flush copy, which still writes to the
# home) ends before the home is made anew, and with the check.
stop_root_processes() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$1" ] && kill -9 "${p#/proc/}" 2>/dev/null || true
  done
}
cleanup() {
  local p r
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for r in "${roots[@]}"; do stop_root_processes "$r"; done
  [ -n "${KV_KEEP_WORK:-}" ] && log "kept $work" || rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { log "FAILED: $*"; failures=$((failures + 1)); }

# The package the dev server hands out: the release's demo installer, signed by the dev publisher.
mkdir -p "$work/www/markaway"
cp "$dist/demoinstaller" "$work/www/markaway/MarkawaySetup.exe.unsigned"
"$build/tools/kvsign/kvsign" sign --cert "$build/devpki/publisher.pem" --key "$build/devpki/publisher.key" \
  "$work/www/markaway/MarkawaySetup.exe.unsigned" >/dev/null
mv "$work/www/markaway/MarkawaySetup.exe.unsigned" "$work/www/markaway/MarkawaySetup.exe"

# The release's configuration names the dev hosts on port 8443.
if (exec 3<>/dev/tcp/127.0.0.1/8443) 2>/dev/null; then die "port 8443 is taken; the release's dev hosts need it"; fi
"$build/tools/devserver/devserver" --pki "$build/devpki" --root "$work/www" --port 8443 --http-port -1 \
  --bind 127.0.0.1 > "$work/devserver.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8443) 2>/dev/null && break; sleep 0.1; done

# Copies setup and the dev CA into ROOT and gives a fresh home there.
prepare() {
  local root=$1
  roots+=("$root")
  stop_root_processes "$root"
  rm -rf "$root/opt/kvtest" "$root/tmp/kvhome" "$root/tmp/kvrun"
  mkdir -p "$root/opt/kvtest" "$root/tmp/kvhome" "$root/tmp/kvrun"
  chmod 0700 "$root/tmp/kvrun"
  install -m 0755 "$dist/setup" "$root/opt/kvtest/setup"
  install -m 0644 "$build/devpki/ca.pem" "$root/opt/kvtest/ca.pem"
  # The root shares the machine's processes: only programs in its home count as its product,
  # whatever other tests run.
  printf '[Settings]\nProductsUnder=/tmp/kvhome\n' > "$root/opt/kvtest/kv_downloader.cfg"
}
run_env=(env -i HOME=/tmp/kvhome PATH=/usr/bin:/bin LANG=C.UTF-8 XDG_RUNTIME_DIR=/tmp/kvrun
         SSL_CERT_FILE=/opt/kvtest/ca.pem)

# run_quiet NAME ROOT [--bind HOST ROOT_PATH]... [-- ENV...]: setup --quiet in a fresh home of
# ROOT, at most 300 s, its output in $work/NAME.log; its exit code.
run_quiet() {
  local name=$1 root=$2 status=0; shift 2
  local binds=()
  while [ "${1:-}" = --bind ]; do binds+=("$1" "$2" "$3"); shift 3; done
  [ "${1:-}" = -- ] && shift
  prepare "$root"
  log "$name: setup --quiet"
  timeout 300 bash -c "$(declare -f in_root); in_root \"\$@\"" _ "$root" "${binds[@]}" -- "${run_env[@]}" "$@" \
    /opt/kvtest/setup --quiet > "$work/$name.log" 2>&1 || status=$?
  return "$status"
}

quiet_install() {
  local name=$1 root=$2 status=0
  run_quiet "$name-quiet" "$root" || status=$?
  local product="$root/tmp/kvhome/.local/opt/Molvix/Molvix Markaway/Markaway.exe"
  if [ "$status" -ne 0 ]; then
    tail -n 20 "$work/$name-quiet.log" >&2
    fail "$name: setup --quiet ended with $status"
  elif [ ! -x "$product" ]; then
    fail "$name: setup --quiet ended with 0 but $product is not there"
  elif ! in_root "$root" -- "${run_env[@]}" KV_MARKAWAY_HEADLESS=1 "${product#"$root"}" > "$work/$name-product.log" 2>&1 ||
       ! grep -q . "${product%/*}/markaway-starts.log"; then
    cat "$work/$name-product.log" >&2
    fail "$name: the installed product does not start"
  else
    log "$name: installed and the product starts (exit 0, $product)"
  fi
}

# window_run NAME ROOT SHOT_COMMAND [ENV...]: setup with its window; a screenshot before and
# after it shows, then SIGTERM; the window must have painted and setup end with 0.
window_run() {
  local name=$1 root=$2 shot=$3; shift 3
  prepare "$root"
  # The empty screen, once it has settled (two shots alike).
  local settled="" _
  $shot "$work/$name-before.png" || { fail "$name: no screenshot of the empty screen"; return; }
  for _ in $(seq 20); do
    sleep 0.3
    $shot "$work/$name-again.png" || break
    if cmp -s "$work/$name-before.png" "$work/$name-again.png"; then settled=1; break; fi
    mv "$work/$name-again.png" "$work/$name-before.png"
  done
  [ -n "$settled" ] || { fail "$name: the empty screen does not settle"; return; }
  in_root "$root" --bind /tmp/.X11-unix /tmp/.X11-unix --bind "$work/wayland" /tmp/kvwayland -- \
    "${run_env[@]}" "$@" /opt/kvtest/setup > "$work/$name.log" 2>&1 &
  local runner=$! pid=""
  for _ in $(seq 100); do
    pid=$(pgrep -f '^/opt/kvtest/setup$' | head -n 1 || true)
    [ -n "$pid" ] && break
    sleep 0.1
  done
  local painted="" changed=0 colours=0
  for _ in $(seq 40); do
    sleep 0.5
    $shot "$shots/$name.png" || continue
    read -r changed colours < <(python3 "$KV_RELEASE_DIR/pngdiff.py" "$work/$name-before.png" "$shots/$name.png")
    # The main window is 650 pixels wide with text, pictures and a bar.
    if [ "$changed" -ge 100000 ] && [ "$colours" -ge 64 ]; then painted=1; break; fi
  done
  if [ -z "$painted" ]; then
    fail "$name: the window did not paint ($changed pixels changed, $colours colours); log:"
    tail -n 20 "$work/$name.log" >&2
  else
    log "$name: the window painted ($changed pixels, $colours colours): $shots/$name.png"
  fi
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null
  local status=0 waited=0
  while kill -0 "$runner" 2>/dev/null && [ $waited -lt 300 ]; do sleep 0.1; waited=$((waited + 1)); done
  if kill -0 "$runner" 2>/dev/null; then
    fail "$name: setup still runs 30 s after SIGTERM"
    kill -9 "$pid" 2>/dev/null || true
  fi
  wait "$runner" || status=$?
  if [ "$status" -ne 0 ]; then fail "$name: setup ended with $status after SIGTERM (0 expected)"; tail -n 20 "$work/$name.log" >&2;
  else log "$name: closed by SIGTERM with exit 0"; fi
}

old=$(make_root test-bullseye bullseye "libgtk-3-0 ca-certificates fonts-dejavu-core")
new=$(make_root test-trixie trixie "libgtk-3-0t64 ca-certificates fonts-dejavu-core")
quiet_install debian11 "$old"
quiet_install debian13 "$new"

# quiet_refused NAME ROOT CODE [--bind HOST ROOT_PATH]... -- ENV...: setup --quiet must end with
# CODE and install nothing.
quiet_refused() {
  local name=$1 root=$2 code=$3 status=0; shift 3
  run_quiet "$name" "$root" "$@" || status=$?
  if [ "$status" -ne "$code" ]; then
    tail -n 20 "$work/$name.log" >&2
    fail "$name: setup --quiet ended with $status, $code expected"
  elif [ -e "$root/tmp/kvhome/.local/opt/Molvix/Molvix Markaway/Markaway.exe" ]; then
    fail "$name: the product was installed"
  else
    log "$name: refused as it should (exit $code)"
  fi
}
# The system's own CAs do not know the dev CA: nothing may be downloaded from the dev server.
quiet_refused debian13-system-cas "$new" 4 -- SSL_CERT_FILE=
# No CA certificates at all: setup says so and ends with its own code.
mkdir -p "$work/empty"
quiet_refused debian13-no-cas "$new" 11 --bind "$work/empty" /etc/ssl/certs -- SSL_CERT_FILE=

# An X server whose socket the root shares.
display=""
for n in $(seq 140 170); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=$n; break; fi
done
[ -n "$display" ] || die "no free X display number"
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
xshot() { DISPLAY=":$display" "$build/tools/xshot/xshot" "$1" >/dev/null 2>&1; }
mkdir -p "$work/wayland" && chmod 0700 "$work/wayland"
window_run debian13-x11 "$new" xshot DISPLAY=":$display" GDK_BACKEND=x11

# A headless Wayland compositor; its socket lives in a folder the root shares.
# A flat background and no panel (whose clock would change the screen by itself).
printf '[shell]\nbackground-color=0xff203040\npanel-position=none\nlocker=false\n' > "$work/weston.ini"
XDG_RUNTIME_DIR="$work/wayland" weston --config="$work/weston.ini" --backend=headless-backend.so --socket=kv-wayland \
  --use-pixman --width=1024 --height=768 --debug --idle-time=0 > "$work/weston.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/wayland/kv-wayland" ] && break; sleep 0.1; done
wshot() {
  rm -f "$work/wayland-shot/"*.png; mkdir -p "$work/wayland-shot"
  (cd "$work/wayland-shot" && XDG_RUNTIME_DIR="$work/wayland" WAYLAND_DISPLAY=kv-wayland timeout 10 weston-screenshooter >/dev/null 2>&1) &&
    mv "$work/wayland-shot/"*.png "$1"
}
window_run debian13-wayland "$new" wshot XDG_RUNTIME_DIR=/tmp/kvwayland WAYLAND_DISPLAY=kv-wayland GDK_BACKEND=wayland

if [ "$failures" -ne 0 ]; then log "$failures check(s) failed"; exit 1; fi
log "every check passed"
