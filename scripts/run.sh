#!/usr/bin/env bash
# Builds the server (Release) and starts it on the shipped templates/ and static/.
# The settings come from the environment (see README.md); PORT defaults to 8080.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" build
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSITE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target tarnwickholt
cd "$root"
exec "$build/tarnwickholt"
