#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing or benchmarking needs, when they are missing.
# Usage: scripts/install-deps.sh [build|test|bench]   (each level includes the ones before it)
# Without root it uses sudo; where there is neither, it names the packages and the command to run as root,
# and exits with status 1.
set -euo pipefail

level=${1:-build}
case $level in
  build | test | bench) ;;
  *)
    echo "usage: $0 [build|test|bench]" >&2
    exit 2
    ;;
esac

# Building and running the server. Besides the tool chain and libraries: ca-certificates (the chat call is
# HTTPS), netbase (/etc/services, for a PORT given as a service name), media-types (/etc/mime.types, the
# content types of static files), tzdata (log lines and ages are in local time), zlib (gzip answers),
# hiredis (the cooldown shared through Redis), libssl-dev (OpenSSL 3, for HTTPS), nghttp2 (HTTP/2's framing),
# libicu-dev (ICU, where a long chat message may be cut between characters) and libcurl4: the binary doesn't link libcurl but loads libcurl.so.4 when the first chat message goes out,
# so no linker records it and it is named here.
packages=(cmake ninja-build g++ pkg-config libcurl4-openssl-dev libcurl4 nlohmann-json3-dev libsystemd-dev
  zlib1g-dev libhiredis-dev libssl-dev libnghttp2-dev libicu-dev ca-certificates netbase media-types tzdata)
if [[ $level == test || $level == bench ]]; then
  # GoogleTest; clang with libFuzzer's runtime for the fuzzing run; llvm-14 for llvm-symbolizer, which turns
  # the addresses in a fuzzer's or sanitizer's report into functions and lines.
  packages+=(libgtest-dev libgmock-dev clang libclang-rt-14-dev llvm-14)
  # clang-format for the layout check (scripts/check-format.sh); Google Benchmark, as the test build builds
  # the micro-benchmarks of bench/ too.
  packages+=(clang-format libbenchmark-dev)
  # The shared cooldown store's test starts its own redis-server on loopback.
  packages+=(redis-server)
  # The certificate manager's tests start their own ACME CA, pebble, with pebble-challtestsrv as its DNS.
  packages+=(pebble)
  # testssl.sh, to check the HTTPS listener's protocols, cipher suites and known weaknesses by hand; curl,
  # a client of the HTTPS and HTTP/2 tests; nginx, in front of the server in the tests of the documented
  # proxy set-ups.
  packages+=(testssl.sh curl nginx-light)
  # The HTTP/2 tests' clients: nghttp, and Python's h2 for frames no well-behaved client sends.
  packages+=(nghttp2-client python3-h2)
  # promtool, which checks a metrics scrape and the example alert rules in the tests.
  packages+=(prometheus)
  # The browser test: headless Chromium driven through its WebDriver from Python, and Node.js to install and
  # run its checkers (axe-core, html-validate). Debian's npm only where the installed Node.js brings none of
  # its own (NodeSource's does, and conflicts with Debian's). openssl makes the certificate of its HTTPS run.
  packages+=(chromium chromium-driver python3 python3-selenium nodejs openssl)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi
if [[ $level == bench ]]; then
  # bench/run.sh: the load generators (wrk; h2load from nghttp2-client; openssl's s_time, which also makes
  # the run's certificate), nginx and h2o as the yardsticks, taskset (util-linux), curl, pgrep (procps) and
  # python3 with python3-h2 for the idle-connection clients; linux-perf to see where a server's time goes.
  packages+=(nginx-light h2o wrk nghttp2-client openssl util-linux curl procps python3 python3-h2 linux-perf)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# The browser test's checkers, at the versions tests/browser/package-lock.json pins, into
# tests/browser/node_modules; again only when the lock file changed since. Without them (no registry
# reachable) the browser test reports itself skipped.
install_browser_checkers() {
  [[ $level == test || $level == bench ]] || return 0
  local dir
  dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/browser"
  local installed=$dir/node_modules/.package-lock.json
  if [[ ! -f $installed || $dir/package-lock.json -nt $installed ]]; then
    echo "Installing the browser test's checkers (npm ci in tests/browser)" >&2
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >&2) ||
      echo "install-deps.sh: npm ci failed; the browser test will report itself skipped" >&2
  fi
}

if [[ ${#missing[@]} -eq 0 ]]; then
  install_browser_checkers
  exit 0
fi

install_command="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
cannot_install() {  # why
  {
    echo "install-deps.sh: $1, so the missing Debian packages can't be installed from here:"
    echo "    ${missing[*]}"
    echo "Run this as root, then start again:"
    echo "    $install_command"
  } >&2
  exit 1
}

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null 2>&1 || cannot_install "this is not root and there is no sudo"
  sudo=(sudo)
fi
# redis-server's package starts a Redis on port 6379 and enables it at every boot, but the tests start their
# own on ports of their own; prometheus's starts a Prometheus on port 9090, and the tests need only its
# promtool; nginx's starts an nginx on port 80, and the tests start their own. When one is installed here, that system service is disabled and stopped again, with systemd where
# it runs, else (a container) through its init script. Never a reason to fail.
quiet_system_service() {
  local package=$1 why=$2 service=${3:-$1}
  [[ " ${missing[*]} " == *" $package "* ]] || return 0
  if [[ -d /run/systemd/system ]] && command -v systemctl >/dev/null 2>&1; then
    "${sudo[@]}" systemctl disable --now "$service.service" >/dev/null 2>&1 || true
  else
    "${sudo[@]}" update-rc.d "$service" disable >/dev/null 2>&1 || true
    "${sudo[@]}" invoke-rc.d "$service" stop >/dev/null 2>&1 || true
  fi
  echo "install-deps.sh: the system's own $service service is disabled and stopped; $why" >&2
}

echo "Installing: ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq || cannot_install "apt-get update failed"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 ||
  cannot_install "apt-get install failed"
quiet_system_service redis-server "the tests start a Redis of their own"
quiet_system_service prometheus "the tests use only its promtool"
[[ $level == bench ]] || quiet_system_service nginx-light "the tests start an nginx of their own" nginx
install_browser_checkers
