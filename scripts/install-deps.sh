#!/usr/bin/env bash
# Installs the Debian 12 packages the build needs, when they are missing.
# Usage: scripts/install-deps.sh [build|test|bench]   (each level includes the ones before it)
set -euo pipefail

level=${1:-build}
packages=(cmake ninja-build g++ pkg-config libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev nlohmann-json3-dev)
if [[ $level == test || $level == bench ]]; then
  packages+=(libgtest-dev libgmock-dev clang libclang-rt-14-dev)
fi
if [[ $level == bench ]]; then
  packages+=(libbenchmark-dev nginx-light wrk util-linux)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
echo "Installing: ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
