#!/usr/bin/env bash
# The main job. Until the desktop application exists there is nothing to run.
set -euo pipefail
echo "Meridane Receiver: the receiver libraries are built; no runnable program exists yet (see README.md)."
