#!/usr/bin/env bash
# Fresh machine to a running installer: packages, build, then `setup` against the local dev
# server (started here when no other server is configured and it is not running yet). Until the
# window is drawn, `setup` runs its flow headless: it installs the demo product into
# ~/.local/opt/Molvix Markaway and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
setup="$PWD/build/src/setup"
if [ -x build/tools/devserver/devserver ] && ! curl -s -o /dev/null --max-time 1 "http://127.0.0.1:8080/" 2>/dev/null; then
  build/tools/devserver/devserver --pki build/devpki >/tmp/setup-devserver.log 2>&1 &
  devserver=$!
  # The report SDK's flush copy delivers what the run left queued; give it the server a while.
  trap 'for _ in $(seq 50); do pgrep -f -- "$setup -sendrestlogs" >/dev/null || break; sleep 0.2; done
        kill $devserver 2>/dev/null || true' EXIT
  sleep 1
fi
"$setup" debug "$@"
