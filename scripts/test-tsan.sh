#!/usr/bin/env bash
# Builds and runs, under ThreadSanitizer, the tests of the threaded components only.
set -euo pipefail
labels=${1:-platform-runtime|dongleport|zyr-sdr}
jobs=${2:-$(nproc)}
cmake --preset tsan >/dev/null
dir=build/tsan
targets=$(ninja -C "$dir" -t targets all | sed -n 's/^\([^:/]*_test\): .*/\1/p' | grep -E "^(${labels})-" | sort -u)
[ -n "$targets" ] || { echo "no ThreadSanitizer targets match ${labels}"; exit 1; }
cmake --build "$dir" -j "$jobs" --target $targets
ctest --test-dir "$dir" -j "$jobs" --output-on-failure -L "^(${labels})$"
