#!/usr/bin/env bash
# The one install step of the project: every Debian package the build, the tests and
# the demo need. Safe to run again; it installs only what is missing.
set -euo pipefail

packages=(
  # build and test
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # libraries of loadprobe
  zlib1g-dev libminizip-dev libpcre2-dev libc-ares-dev libtinyxml2-dev
  nlohmann-json3-dev libjpeg62-turbo-dev libpng-dev libgif-dev libcairo2-dev
  libx11-dev libxext-dev libxdamage-dev libxfixes-dev libssl-dev libcpp-httplib-dev
  # the hosted browser and its display
  chromium xvfb xauth x11-utils
  # routedrv: 32-bit Windows library and its tests under Wine
  mingw-w64 wine wine32
  # fuzzing the parsers by hand: clang's libFuzzer and sanitizers (tests/fuzz/run_fuzzers.sh)
  clang libclang-rt-14-dev
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
elif [ -n "${need_update:-}" ]; then
  "${sudo_cmd[@]}" apt-get update -qq
fi
