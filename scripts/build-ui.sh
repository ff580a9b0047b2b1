#!/usr/bin/env bash
# Builds the front end (type check, then Vite) into ui/dist. The packages come from
# scripts/install-deps.sh (npm ci); this script never installs anything itself.
set -euo pipefail
cd "$(dirname "$0")/../ui"
if [ ! -d node_modules ]; then
  echo "build-ui: ui/node_modules is missing; run scripts/install-deps.sh first" >&2
  exit 1
fi
npm run -s build
