#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the demo need.
# Idempotent and non-interactive: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  libcurl4-openssl-dev libjsoncpp-dev libtinyxml2-dev libeasyloggingpp-dev libzip-dev libssl-dev
  libgtk-3-dev
  fonts-noto-core fonts-noto-cjk fonts-noto-ui-core
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  nginx-light curl aria2 openssl osslsigncode zip unzip xvfb xauth xdotool binutils procps dbus-daemon
  librsvg2-bin lldb
  debootstrap weston
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
