#!/usr/bin/env bash
# Checks the layout of every C++ file (scripts/check-format.sh), then builds and runs every test: first the
# plain build (after a bounded fuzzing run of every parser), then the same tests built with AddressSanitizer
# and UndefinedBehaviorSanitizer, then with ThreadSanitizer. Each suite has a build directory of its own, and
# the script stops at the first check or suite that fails, so its last lines are always the summary of the
# one that decided the outcome.
#   CHECK_FORMAT=0   skips the layout check (while a change is under way)
#   FUZZ_SECONDS=n   seconds of fuzzing for each libFuzzer target (default 5, and 30 for the template engine;
#                    see scripts/fuzz.sh); FUZZ_SECONDS=0 skips the fuzzing
#   SANITIZE=...     the sanitized suites after the plain one, separated by spaces (default
#                    "address,undefined thread"); SANITIZE=none runs the plain suite alone
#   CMAKE_BUILD_PARALLEL_LEVEL=n   build and test jobs (default: one per processor)
#   BUILD_DIR=dir    the plain suite's build directory (default build-test); the sanitized ones are
#                    dir-address-undefined and dir-thread
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" test

# Layout first: it takes a second, and a file that differs from .clang-format fails the run before the builds.
if [[ ${CHECK_FORMAT:-} != 0 ]]; then
  echo "== format" >&2
  "$root/scripts/check-format.sh"
fi

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
build=${BUILD_DIR:-$root/build-test}
suites=${SANITIZE:-address,undefined thread}
[[ $suites == none ]] && suites=

echo "== plain build" >&2
# The benchmarks too, so that a warning in them fails the build like any other.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSITE_BUILD_TESTS=ON -DSITE_BUILD_BENCH=ON \
  -DSITE_WARNINGS_AS_ERRORS=ON -DSITE_SANITIZE= >/dev/null
cmake --build "$build" -j "$jobs"

if [[ ${FUZZ_SECONDS:-} != 0 ]]; then
  echo "== fuzzing" >&2
  "$root/scripts/fuzz.sh"
fi

(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300)

# The sanitized builds are for finding faults: -O1 with line tables only still names the function, file and
# line of every frame (inlined ones too) and builds two to three times faster than -O2 -g, which keeps both
# suites inside a small CI machine's time. The standard library's own bounds checks come on as well.
sanitized_flags="-O1 -g1 -D_GLIBCXX_ASSERTIONS"
# A finding fails the test that hits it, with a stack trace; settings from the caller take precedence.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

for sanitize in $suites; do
  dir=$build-${sanitize//,/-}
  echo "== build with -fsanitize=$sanitize" >&2
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$sanitized_flags" -DSITE_BUILD_TESTS=ON -DSITE_WARNINGS_AS_ERRORS=ON "-DSITE_SANITIZE=$sanitize" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
done
