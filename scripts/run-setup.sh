#!/usr/bin/env bash
# Fresh machine to a running installer: packages, build, then `setup` against the local dev
# server (started here when no other server is configured and it is not running yet).
#
# With a display, the installer's window opens there and waits for you. Without one, the window
# runs under a private Xvfb and this script plays the user: it clicks "Install now", waits while
# the demo product is downloaded, checked and installed into ~/.local/opt/Molvix/Molvix Markaway,
# and the product starts; a screenshot of each page is kept and their paths are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
setup="$PWD/build/src/setup"
xshot="$PWD/build/tools/xshot/xshot"
cleanup=()
trap 'for c in "${cleanup[@]}"; do eval "$c" || true; done' EXIT

if [ -x build/tools/devserver/devserver ] && ! curl -s -o /dev/null --max-time 1 "http://127.0.0.1:8080/" 2>/dev/null; then
  build/tools/devserver/devserver --pki build/devpki >/tmp/setup-devserver.log 2>&1 &
  devserver=$!
  # The report SDK's flush copy delivers what the run left queued; give it the server a while.
  cleanup+=("for _ in \$(seq 50); do pgrep -f -- '$setup -sendrestlogs' >/dev/null || break; sleep 0.2; done; kill $devserver 2>/dev/null")
  sleep 1
fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$setup" debug "$@"
fi

# No display: a private X server, and the clicks a user would make.
display=""
for n in $(seq 90 120); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "run-setup: no free X display number" >&2; exit 1; }
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/tmp/setup-xvfb.log 2>&1 &
xvfb=$!
cleanup+=("kill $xvfb 2>/dev/null")
export DISPLAY="$display"
for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done

shots="$PWD/build/screens/run-setup"
mkdir -p "$shots"
rm -f "$shots"/*.png
shot() { "$xshot" "$shots/$1.png" && echo "screenshot: $shots/$1.png"; }

"$setup" debug "$@" &
pid=$!
# The main window: 650 pixels wide; "Install now" and later "Start now" are in its middle.
window=""
for _ in $(seq 300); do
  for id in $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null || true); do
    if xdotool getwindowgeometry --shell "$id" | grep -qx 'WIDTH=650'; then window=$id; fi
  done
  [ -n "$window" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$window" ]; then
  status=0
  wait "$pid" || status=$?
  echo "run-setup: the installer window did not appear (setup ended with status $status)" >&2
  exit 1
fi
sleep 0.5
shot 1-setting
xdotool mousemove --window "$window" 325 230 click 1
sleep 1.5
shot 2-running
# The product is started for the user once it is installed, and the installer ends.
for _ in $(seq 1200); do
  kill -0 "$pid" 2>/dev/null || break
  if [ ! -e "$shots/3-installed.png" ] && [ -x "$HOME/.local/opt/Molvix/Molvix Markaway/Markaway.exe" ]; then
    sleep 0.3
    shot 3-installed
  fi
  sleep 0.1
done
status=0
wait "$pid" || status=$?
sleep 1
shot 4-product-started
echo "setup exited with status $status; the product is in $HOME/.local/opt/Molvix/Molvix Markaway"
exit "$status"
