#!/usr/bin/env bash
# Runs every benchmark executable of a build folder.
set -euo pipefail
dir=${1:-build/default}
found=0
while IFS= read -r exe; do
  found=1
  echo "== $(basename "$exe")"
  "$exe" --benchmark_counters_tabular=true
done < <(find "$dir" -maxdepth 4 -type f -name '*_bench' -perm -u+x | sort)
[ "$found" = 1 ] || echo "no benchmarks built"
# The front end's waterfall and log list in headless chromium (needs the npm packages of ui/).
if [ -d ui/node_modules ] && [ -x /usr/bin/chromium ]; then
  echo "== waterfall (ui)"
  (cd ui && node bench/waterfall.bench.mjs)
  echo "== log list (ui)"
  (cd ui && node bench/loglist.bench.mjs)
  if [ -x "$dir/app/main/zyr_app" ]; then
    echo "== the whole program on the demonstration, one browser page"
    node ui/bench/program.bench.mjs "$dir"
  fi
fi
