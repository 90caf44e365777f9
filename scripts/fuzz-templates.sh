#!/bin/sh
# Builds the template fuzzer with clang's libFuzzer and AddressSanitizer in build-fuzz/, then runs it for a
# bounded time (default 30 seconds). Usage: scripts/fuzz-templates.sh [seconds]
set -eu

seconds="${1:-30}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
cxx="${CXX_FUZZ:-clang++-14}"
command -v "$cxx" >/dev/null 2>&1 || cxx=clang++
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

mkdir -p "$build/corpus"
# Seeds: small templates that reach every kind of context.
i=0
for seed in \
  'Hello, {{.A}}!' \
  '<a href="/q?x={{.A}}" title={{.B}} onclick="f({{.N}}, &quot;{{.C}}&quot;)">{{if .T}}y{{else}}n{{end}}</a>' \
  '<script>var x = "{{.A}}", y = `${ {{.B}} }`, z = /{{.C}}/; // {{.A}}
</script><style>p { color: {{.A}}; background: url("{{.C}}") }</style>' \
  '{{define "f"}}{{.X}}{{with .Y}},{{template "f" .}}{{end}}{{end}}<textarea>{{template "f" .R}}</textarea><!-- {{.A}} -->' \
  '<img srcset="{{.C}} 2x, /a.png" {{.E}}="{{.A}}"><meta http-equiv="refresh" content="0;url={{.C}}">' \
  '{{print .A 1 true | len}} {{and .T .F | not}} {{eq .N 42 43}} {{lt .A .B}} {{(.R).X}}'; do
  printf '%s' "$seed" > "$build/corpus/seed$i"
  i=$((i + 1))
done

# The sources are compiled together (again only when one is newer than the fuzzer); the compat directory
# supplies std::expected to clang 14.
binary="$build/template_fuzzer"
stale=yes
if [ -x "$binary" ] && [ -z "$(find "$root/tmpl" "$root/fuzz" -newer "$binary" -type f | head -n 1)" ]; then
  stale=no
fi
if [ "$stale" = yes ]; then
  "$cxx" -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/fuzz/compat" -I"$root" \
    "$root"/tmpl/*.cpp "$root/fuzz/template_fuzzer.cpp" -o "$binary"
fi

cd "$build"
./template_fuzzer -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -dict="$root/fuzz/template.dict" -print_final_stats=1 corpus
