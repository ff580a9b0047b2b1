#!/usr/bin/env bash
# Runs every benchmark executable of a build folder.
set -euo pipefail
dir=${1:-build/default}

# The server benchmark measures the console beside Debian's nginx (serving the same bytes) when
# that is installed: a benchmark's dependency only, so it is installed here and not by
# install-deps.sh, without starting or enabling its service. Without it the benchmark gives the
# console's own figures.
if [ ! -x /usr/sbin/nginx ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  made_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null && $SUDO chmod +x /usr/sbin/policy-rc.d && made_policy=1
  fi
  echo "run-benches: installing nginx-light for the server benchmark"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nginx-light >/dev/null ||
    echo "run-benches: nginx-light not installed; the server benchmark runs without the comparison"
  if [ "$made_policy" = 1 ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi
  if command -v systemctl >/dev/null; then $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true; fi
fi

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
