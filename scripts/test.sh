#!/usr/bin/env bash
# Builds everything with the tests, fuzzes the template engine for a bounded time, then runs every test.
# FUZZ_SECONDS=0 skips the fuzzing; SANITIZE=address,undefined builds and tests with those sanitizers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" test

jobs=$(nproc)
build=${BUILD_DIR:-$root/build-test}
args=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DSITE_BUILD_TESTS=ON)
if [[ -n ${SANITIZE:-} ]]; then
  build=${BUILD_DIR:-$root/build-test-${SANITIZE//,/-}}
  args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSITE_BUILD_TESTS=ON "-DSITE_SANITIZE=$SANITIZE")
fi
cmake -S "$root" -B "$build" "${args[@]}" >/dev/null
cmake --build "$build" -j "$jobs"

fuzz_seconds=${FUZZ_SECONDS:-30}
if [[ $fuzz_seconds -gt 0 ]]; then
  "$root/scripts/fuzz-templates.sh" "$fuzz_seconds"
fi

(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300)
