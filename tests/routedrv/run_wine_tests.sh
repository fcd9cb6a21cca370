#!/usr/bin/env bash
# Runs routedrv's Windows-side suite under Wine on a virtual X display, in a private
# 32-bit prefix that is created on first use and then reused. Where the kernel runs no
# 32-bit code, Wine's 32-bit programs run under qemu (registered by
# scripts/install-deps.sh): the time-outs leave room for that.
#   run_wine_tests.sh FOLDER_WITH_SUITE PREFIX_FOLDER
set -euo pipefail
suite_folder=$1
export WINEPREFIX=$2
export WINEARCH=win32
export WINEDEBUG=-all
# No Mono or Gecko install prompts, no desktop menu entries, no crash debugger that
# waits for someone.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
# Under qemu, Wine's loader would otherwise probe the upper address space in 64 KiB
# steps, about a minute per process. Natively it has no effect.
export QEMU_RESERVED_VA=0x7fff0000

# Measured under qemu, on a quiet and on a busy machine: 35-55 s for a new prefix,
# 70-130 s for the suite, which gives each case 120 s of its own. Making the prefix is
# tried twice: under the emulator a background service or the server itself dies now and
# then, which says nothing of routedrv. CTest's limit covers all of it.
prefix_timeout=240
prefix_attempts=2
suite_timeout=600

for command in wine wineboot wineserver xvfb-run timeout; do
  if ! command -v "$command" >/dev/null; then
    echo "routedrv wine tests: $command is missing (scripts/install-deps.sh installs it)"
    exit 1
  fi
done

if ! version=$(timeout 60 wine --version 2>&1); then
  echo "SKIPPED: Wine cannot start 32-bit programs on this machine: $version"
  echo "The kernel runs no IA-32 code and no emulator is registered for it; scripts/install-deps.sh" \
       "registers qemu-user-static where it may mount binfmt_misc."
  exit 77
fi

# Every process of this prefix, found by its environment: Wine's services run in
# sessions of their own, and one whose server died may never end by itself.
end_prefix_processes() {
  wineserver -k >/dev/null 2>&1 || true
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" != $$ ] || continue
    if { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
}
trap end_prefix_processes EXIT

# Runs a command on a private display and ends every Wine process before the display
# goes, so that none dies of a lost display later. Wine writes to a file that is followed
# while the command runs: a process left behind must not hold CTest's pipe open.
wine_log=$WINEPREFIX.log
run_on_display() {
  local status=0 runner
  : >"$wine_log"
  xvfb-run -a sh -c '"$@"; status=$?; wineserver -k >/dev/null 2>&1; exit $status' sh "$@" \
    >>"$wine_log" 2>&1 </dev/null &
  runner=$!
  tail -n +1 -f --pid="$runner" "$wine_log" &
  wait "$runner" || status=$?
  wait $!
  end_prefix_processes
  return "$status"
}

ready_marker=$WINEPREFIX/.routedrv-prefix-ready
attempt=1
while [ ! -f "$ready_marker" ]; do
  rm -rf "$WINEPREFIX"
  # wineserver -w returns once the services that wineboot started have written the prefix.
  if run_on_display timeout "$prefix_timeout" sh -c 'wineboot -i && wineserver -w'; then
    touch "$ready_marker"
  elif [ "$attempt" -lt "$prefix_attempts" ]; then
    echo "routedrv wine tests: creating the Wine prefix failed or took over $prefix_timeout s; once more"
    attempt=$((attempt + 1))
  else
    echo "routedrv wine tests: creating the Wine prefix failed or took over $prefix_timeout s," \
         "$prefix_attempts times"
    exit 1
  fi
done

cd "$suite_folder"
status=0
run_on_display timeout "$suite_timeout" wine ./routedrv_wine_suite.exe || status=$?
if [ "$status" -eq 124 ]; then
  echo "routedrv wine tests: the suite did not end within $suite_timeout s"
fi
exit "$status"
