#!/usr/bin/env bash
# Runs routedrv's Windows-side suite under Wine on a virtual X display, in a private
# 32-bit prefix that is created on first use and then reused.
#   run_wine_tests.sh FOLDER_WITH_SUITE PREFIX_FOLDER
set -euo pipefail
suite_folder=$1
export WINEPREFIX=$2
export WINEARCH=win32
export WINEDEBUG=-all
# No Mono or Gecko install prompts, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

for command in wine wineboot wineserver xvfb-run; do
  if ! command -v "$command" >/dev/null; then
    echo "routedrv wine tests: $command is missing (scripts/install-deps.sh installs it)"
    exit 1
  fi
done

if ! version=$(wine --version 2>&1); then
  echo "SKIPPED: Wine cannot start 32-bit programs on this machine: $version"
  echo "The kernel runs no IA-32 code (booted without ia32_emulation), which Wine's 32-bit loader needs."
  exit 77
fi

trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

ready_marker=$WINEPREFIX/.routedrv-prefix-ready
if [ ! -f "$ready_marker" ]; then
  rm -rf "$WINEPREFIX"
  xvfb-run -a wineboot -i
  wineserver -w
  touch "$ready_marker"
fi

cd "$suite_folder"
xvfb-run -a wine ./routedrv_wine_suite.exe
