#!/bin/sh
# Builds the libFuzzer targets in fuzz/ with clang, AddressSanitizer and UndefinedBehaviorSanitizer in
# build-fuzz/, then runs each for a bounded time, starting from its committed corpus (fuzz/corpus/<target>/,
# seeds and the inputs of every crash found so far) and the inputs earlier runs kept (build-fuzz/corpus/).
# Exits non-zero when any target crashed, leaked or timed out; the input that did it is left in
# build-fuzz/crashes/.
#   scripts/fuzz.sh [target...]   the targets to run (default: all), by the name before _fuzzer.cpp
#   FUZZ_SECONDS=n                seconds for each target (default 5, and 30 for the template engine, whose
#                                 grammar is the deepest)
#   CXX_FUZZ=clang++-14           the compiler
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
cxx="${CXX_FUZZ:-clang++-14}"
command -v "$cxx" >/dev/null 2>&1 || cxx=clang++
command -v ninja >/dev/null 2>&1 || { echo "fuzz.sh: ninja is needed" >&2; exit 1; }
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

# Each target and what it is built from, a library before those it uses: a folder stands for an archive of
# every .cpp file in it, so a target links only the objects it needs.
targets="
template tmpl base
request_head web/http base
chunked web/http base
form web/http base
byte_ranges web/files/byte_ranges.cpp web/http base
http_date web/http base
media_type web/http base
sniff web/http base
path_clean web/server/router.cpp web/http base
client_address web/client web/http base
accept_encoding web/http base
entity_tags web/files/conditional.cpp web/http base
list web/files/conditional.cpp web/http base
"

# The compat directory supplies std::expected to clang 14. UBSan's function-type check is left out: with
# coverage instrumentation it makes clang 14 fail on our coroutines ("cannot represent a difference across
# sections"), and we make no indirect calls through cast function pointers.
flags="-std=c++2b -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function \
-fno-sanitize-recover=undefined -I$root/fuzz/compat -I$root"

# A ninja file, written afresh on each run so that new sources are picked up; ninja then rebuilds only what
# is stale, following every header each object includes.
mkdir -p "$build/obj" "$build/crashes"
ninja_file="$build/build.ninja.new"
{
  echo "rule cxx"
  echo "  command = $cxx $flags -MMD -MF \$out.d -c \$in -o \$out"
  echo "  depfile = \$out.d"
  echo "  deps = gcc"
  echo "  description = compile \$in"
  echo "rule archive"
  echo "  command = rm -f \$out && ar rcs \$out \$in"
  echo "  description = archive \$out"
  echo "rule link"
  echo "  command = $cxx -fsanitize=fuzzer,address,undefined \$in -o \$out"
  echo "  description = link \$out"
} >"$ninja_file"
object_of() { echo "obj/$(echo "$1" | tr / _).o"; }
folders=$(echo "$targets" | while read -r name sources; do
  for source in $sources; do if [ -d "$root/$source" ]; then echo "$source"; fi; done
done | sort -u)
for folder in $folders; do
  objects=""
  for file in $(cd "$root" && ls "$folder"/*.cpp); do
    echo "build $(object_of "$file"): cxx $root/$file" >>"$ninja_file"
    objects="$objects $(object_of "$file")"
  done
  echo "build obj/lib$(echo "$folder" | tr / _).a: archive$objects" >>"$ninja_file"
done
echo "$targets" | while read -r name sources; do
  [ -n "$name" ] || continue
  inputs=""
  for source in fuzz/${name}_fuzzer.cpp $sources; do
    if [ -d "$root/$source" ]; then
      inputs="$inputs obj/lib$(echo "$source" | tr / _).a"
    else
      # A single file may be wanted by several targets: it is compiled once.
      grep -q "^build $(object_of "$source"):" "$ninja_file" ||
        echo "build $(object_of "$source"): cxx $root/$source" >>"$ninja_file"
      inputs="$inputs $(object_of "$source")"
    fi
  done
  echo "build ${name}_fuzzer: link$inputs" >>"$ninja_file"
done
cmp -s "$ninja_file" "$build/build.ninja" 2>/dev/null || mv "$ninja_file" "$build/build.ninja"
rm -f "$ninja_file"
if ! ninja -C "$build" -j "$(nproc)" >"$build/build.log" 2>&1; then
  grep -v '^\[' "$build/build.log" | tail -n 40 >&2
  echo "fuzz.sh: the build failed (log in $build/build.log)" >&2
  exit 1
fi

selected="${*:-$(echo "$targets" | while read -r name rest; do if [ -n "$name" ]; then echo "$name"; fi; done)}"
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
