#!/usr/bin/env bash
# The one install step of the project: every Debian package the build, the tests and
# the demo need. Safe to run again; it installs only what is missing.
set -euo pipefail

packages=(
  # build and test
  build-essential cmake ninja-build pkg-config
  # clang checks the engine's layer chain in every build (engine/CMakeLists.txt)
  clang
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # libraries of loadprobe
  zlib1g-dev libminizip-dev libpcre2-dev libc-ares-dev libtinyxml2-dev
  nlohmann-json3-dev libjpeg62-turbo-dev libpng-dev libgif-dev libcairo2-dev
  libx11-dev libxext-dev libxdamage-dev libxfixes-dev libssl-dev libcpp-httplib-dev
  # the hosted browser and its display
  chromium xvfb xauth x11-utils
  # the fleet's queue: Redis Streams, and the server its tests start on loopback ports
  libhiredis-dev redis-server
  # the TLS and HTTP/2 front of the end-to-end tests; a controller's authority for the browser
  nginx libnss3-tools
  # the HAR files are checked against the format's schema
  python3-jsonschema
  # routedrv: 32-bit Windows library and its tests under Wine
  mingw-w64 wine wine32
  # a private sound server for the test that pages stay silent
  pulseaudio pulseaudio-utils
  # clang's sanitizer runtimes: the sanitizer builds of make test (GoogleTest built from
  # the googletest sources above) and fuzzing the parsers by hand with libFuzzer
  # (tests/fuzz/run_fuzzers.sh)
  libclang-rt-14-dev
)
# Only for a kernel that runs no 32-bit code: the user-mode emulator runs Wine's 32-bit
# programs instead, and Wine's native 64-bit server spares it the emulated one, which
# is slow there and now and then crashes.
emulator_packages=(qemu-user-static binfmt-support wine64)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# The smallest i386 Linux program: it exits with 0. Asking the kernel to run it is the
# only sure test of whether this machine runs 32-bit code, natively or emulated.
tiny_i386_program() {
  printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00'  # 32-bit, little-endian
  printf '\x02\x00\x03\x00\x01\x00\x00\x00'                          # executable, i386
  printf '\x54\x80\x04\x08'                                          # entry: the code below
  printf '\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'          # program header at 52
  printf '\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00'
  # one segment, the whole file, loaded at 0x08048000, readable and executable
  printf '\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08'
  printf '\x5d\x00\x00\x00\x5d\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00'
  printf '\xb8\x01\x00\x00\x00\x31\xdb\xcd\x80'                      # exit(0)
}
# Inside the checkout, which must run the build's programs anyway (a /tmp may be noexec).
probe_dir=$(mktemp -d "$(dirname "$0")/.i386-probe.XXXXXX")
trap 'rm -rf "$probe_dir"' EXIT
tiny_i386_program >"$probe_dir/exit0"
chmod +x "$probe_dir/exit0"
runs_32bit_programs() { "$probe_dir/exit0" 2>/dev/null; }

# Registers qemu for i386 programs with the kernel. Debian's qemu-user-static has no
# i386 entry on amd64, and with no init system to mount binfmt_misc at boot, the mount
# and the registration are checked on every run. Flags: P keeps the program's argv[0]
# (qemu learns of it from the interpreter's name "-binfmt-P"), O hands qemu the program
# already open, C runs set-id programs with their own credentials, F opens qemu now, so
# that it is found in every mount namespace.
register_i386_emulator() {
  local binfmt=/proc/sys/fs/binfmt_misc
  local entry=$binfmt/qemu-i386
  local interpreter=/usr/libexec/qemu-binfmt/i386-binfmt-P
  [ -e "$binfmt/register" ] || "${sudo_cmd[@]}" mount -t binfmt_misc binfmt_misc "$binfmt" || return 1
  [ -e "$interpreter" ] || "${sudo_cmd[@]}" ln -s ../../bin/qemu-i386-static "$interpreter" || return 1
  if ! update-binfmts --display qemu-i386 >/dev/null 2>&1; then
    "${sudo_cmd[@]}" update-binfmts --package loadprobe --install qemu-i386 "$interpreter" \
      --magic '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00' \
      --mask '\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' \
      --credentials yes --fix-binary yes --preserve yes || return 1
  fi
  if [ ! -e "$entry" ]; then
    "${sudo_cmd[@]}" update-binfmts --enable qemu-i386 || return 1
  elif ! grep -qx enabled "$entry"; then
    # update-binfmts leaves an entry that is registered but switched off as it is.
    echo 1 | "${sudo_cmd[@]}" tee "$entry" >/dev/null || return 1
  fi
}

needs_emulator=
if ! runs_32bit_programs; then
  needs_emulator=1
  packages+=("${emulator_packages[@]}")
fi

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

if [ -n "$needs_emulator" ]; then
  if ! register_i386_emulator || ! runs_32bit_programs; then
    echo "install-deps: this machine runs no 32-bit programs and qemu could not be" \
         "registered for them; routedrv's Wine tests will be skipped." >&2
  fi
fi
