#!/usr/bin/env bash
# Builds the front end (type check, then Vite) into ui/dist, or into the folder given
# (each CMake build tree keeps its own, so two trees never overwrite each other's
# bundle). The packages come from scripts/install-deps.sh (npm ci); this script never
# installs anything itself.
set -euo pipefail
cd "$(dirname "$0")/../ui"
if [ ! -d node_modules ]; then
  echo "build-ui: ui/node_modules is missing; run scripts/install-deps.sh first" >&2
  exit 1
fi
# The licence list of this build (a separate module the settings screen loads on demand).
node scripts/gen-licences.mjs generated/licences.js
if [ $# -ge 1 ]; then
  npm run -s build -- --outDir "$1" --emptyOutDir
else
  npm run -s build
fi
