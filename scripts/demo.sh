#!/usr/bin/env bash
# The main job on a fresh machine: install, build, start the project's test site on the
# loopback address, measure one of its pages with loadprobe and show the result folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}

bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target loadprobe loadprobe_test_site

work=$(mktemp -d /tmp/loadprobe-demo-XXXXXX)
site_pid=""
cleanup() {
  if [ -n "$site_pid" ]; then kill "$site_pid" 2>/dev/null || true; wait "$site_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

"$build/tests/site/loadprobe_test_site" --port-file "$work/ports" --log "$work/site.log" >/dev/null &
site_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/ports" ] && break
  sleep 0.1
done
http_port=$(sed -n 's/.*http=\([0-9]*\).*/\1/p' "$work/ports")
if [ -z "$http_port" ]; then
  echo "demo: the test site did not start" >&2
  exit 1
fi

url="http://127.0.0.1:$http_port/page?images=8&scripts=2&css=1&delay=100"
echo "Measuring $url"
LOADPROBE_REGISTRY_DIR="$work/store" LOADPROBE_RUNTIME_DIR="$work/runtime" \
  "$build/shell/loadprobe" measure "$url" --everything --out "$work/results"
ls -l "$work/results"
