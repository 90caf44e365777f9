#!/bin/sh
# Builds the libFuzzer targets in fuzz/ with clang, AddressSanitizer and UndefinedBehaviorSanitizer in
# build-fuzz/ (CMake with SITE_BUILD_FUZZ: the fuzzers and the libraries they link, nothing else), then runs
# each for a bounded time, starting from its committed corpus (fuzz/corpus/<target>/, seeds and the inputs
# of every crash found so far) and the inputs earlier runs kept (build-fuzz/corpus/).
# Exits non-zero when any target crashed, leaked or timed out; the input that did it is left in
# build-fuzz/crashes/.
#   scripts/fuzz.sh [target...]   the targets to run (default: all), by the name before _fuzzer.cpp
#   FUZZ_SECONDS=n                seconds for each target (default 5, and 30 for the template engine, whose
#                                 grammar is the deepest)
#   CXX_FUZZ=clang++-14           the compiler
#   CMAKE_BUILD_PARALLEL_LEVEL=n  build jobs (default: one per processor)
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
cxx="${CXX_FUZZ:-clang++-14}"
command -v "$cxx" >/dev/null 2>&1 || cxx=clang++
command -v cmake >/dev/null 2>&1 && command -v ninja >/dev/null 2>&1 ||
  { echo "fuzz.sh: cmake and ninja are needed" >&2; exit 1; }
# A crash report names functions and lines only with llvm-symbolizer, which Debian's llvm-14 keeps off PATH
# under its plain name.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for symbolizer in /usr/lib/llvm-14/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
    if [ -x "$symbolizer" ]; then
      export ASAN_SYMBOLIZER_PATH="$symbolizer"
      break
    fi
  done
fi

# The targets are those of fuzz/CMakeLists.txt, one per fuzz/<name>_fuzzer.cpp, built at -O1 with debug lines
# and with assertions on (no NDEBUG).
mkdir -p "$build/crashes"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$(command -v "$cxx")" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" -DSITE_BUILD_FUZZ=ON \
  >"$build/configure.log" 2>&1; then
  tail -n 40 "$build/configure.log" >&2
  echo "fuzz.sh: the configuration failed (log in $build/configure.log)" >&2
  exit 1
fi
if ! cmake --build "$build" --target fuzzers -j "$jobs" >"$build/build.log" 2>&1; then
  grep -v '^\[' "$build/build.log" | tail -n 40 >&2
  echo "fuzz.sh: the build failed (log in $build/build.log)" >&2
  exit 1
fi

selected="${*:-$(cd "$root/fuzz" && ls -- *_fuzzer.cpp | sed 's/_fuzzer\.cpp$//')}"
failed=""
for name in $selected; do
  seconds="${FUZZ_SECONDS:-5}"
  max_len=4096
  [ "$name" = template ] && seconds="${FUZZ_SECONDS:-30}"
  mkdir -p "$build/corpus/$name"
  dict=""
  [ -f "$root/fuzz/$name.dict" ] && dict="-dict=$root/fuzz/$name.dict"
  echo "== fuzzing $name for $seconds s" >&2
  # shellcheck disable=SC2086 # $dict is one word or none
  if ! (cd "$build" && "./${name}_fuzzer" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/crashes/$name-" $dict \
    "corpus/$name" "$root/fuzz/corpus/$name" 2>"$build/$name.log"); then
    tail -n 40 "$build/$name.log" >&2
    failed="$failed $name"
  else
    grep -E '^stat::number_of_executed_units|^Done' "$build/$name.log" >&2 || true
  fi
done

if [ -n "$failed" ]; then
  echo "fuzz.sh: failed:$failed (inputs in $build/crashes/)" >&2
  exit 1
fi
