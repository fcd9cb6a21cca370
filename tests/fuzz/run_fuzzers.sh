#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and UBSan in their own
# build folder and runs each, one after the other on one core, for a bounded time.
#   tests/fuzz/run_fuzzers.sh [SECONDS_EACH [TARGET...]]     (default 300 s, every target)
# New inputs go to BUILD/corpus/TARGET, crashes and hangs to BUILD/findings/TARGET; a
# reproducer worth keeping is copied into tests/fuzz/corpus/TARGET under a telling name.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${LOADPROBE_FUZZ_BUILD:-$root/build-fuzz}
seconds=${1:-300}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(reg_text script_text xml_script custom_rules http_date response_headers cookie_text cache_index)
fi

sanitizers="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOADPROBE_FUZZ=ON \
  -DCMAKE_C_FLAGS="$sanitizers" -DCMAKE_CXX_FLAGS="$sanitizers" >/dev/null
cmake --build "$build" -j 2 --target "${targets[@]/%/_fuzz}"

status=0
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target" "$build/findings/$target"
  echo "== $target: $seconds s"
  "$build/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/findings/$target/" -print_final_stats=1 \
    "$build/corpus/$target" "$root/tests/fuzz/corpus/$target" || status=1
done
exit $status
