#!/usr/bin/env bash
# Builds the libFuzzer target over the runtime with clang 14 (AddressSanitizer and
# UndefinedBehaviorSanitizer). Usage: build.sh OUT_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${1:?output folder}"
mkdir -p "$out/obj"
flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -ffp-contract=off -fno-math-errno
       -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
       -DZYR_WASM_FUZZING -include "$here/expected_compat.hpp" -I"$root" -Wall -Wno-unused-command-line-argument)
# Through ccache when installed, with paths relative to the tree so other clones share entries.
cxx=(clang++-14)
if command -v ccache >/dev/null; then cxx=(env CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 ccache clang++-14); fi
objs=()
for src in "$root"/platform/wasm/*.cpp "$here"/module_fuzz.cpp; do
  obj="$out/obj/$(basename "$src" .cpp).o"
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ "$here/build.sh" -nt "$obj" ] ||
     [ -n "$(find "$root/platform/wasm" -maxdepth 1 -name '*.hpp' -newer "$obj" -print -quit)" ]; then
    "${cxx[@]}" "${flags[@]}" -c "$src" -o "$obj" &
  fi
  objs+=("$obj")
done
wait
clang++-14 -fsanitize=fuzzer,address,undefined "${objs[@]}" -lfmt -o "$out/module_fuzz"
echo "$out/module_fuzz"
