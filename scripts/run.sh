#!/usr/bin/env bash
# The main job. Until the desktop application exists it is the demonstration: generate the
# demonstration recording, replay it through the engine with the standard preset "demo" and
# print the events and where the files went. Extra arguments go to zyr-demo (--speed 0|0.5|1|2|4).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
shift || true
exec "$build/testing/demo/zyr-demo" --presets presets --work "$build/demo" "$@"
