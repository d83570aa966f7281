#!/usr/bin/env bash
# Fresh machine to green tests: packages, build, the release file, CTest. Extra arguments go to ctest
# (for example: scripts/test.sh -L e2e, or -LE slow to skip the slow ones).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
# The file users get, tested in old and new Debian roots by the release_roots test.
./scripts/build-release.sh
cd build
ctest --output-on-failure -j "$(nproc)" "$@"
