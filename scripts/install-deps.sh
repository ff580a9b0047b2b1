#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent and quiet
# when everything is already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev nlohmann-json3-dev libtomlplusplus-dev
  libboost1.81-dev
  libusb-1.0-0-dev libhackrf-dev
  libfftw3-dev libasound2-dev alsa-utils
  libcurl4-openssl-dev libargon2-dev argon2 libsodium-dev libbrotli-dev openssl ca-certificates python3 python3-websockets
  wrk
  wabt clang-14 lld-14 libclang-rt-14-dev nodejs
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev xvfb xauth dbus dbus-x11 imagemagick curl
  chromium fonts-noto-cjk fonts-noto-color-emoji
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The front end's npm packages, exactly as the lock file pins them. Skipped while
# ui/node_modules was installed from this very lock file.
ui="$(dirname "$0")/../ui"
lock_sum="$(sha256sum "$ui/package-lock.json" | cut -d' ' -f1)"
if [ "$(cat "$ui/node_modules/.zyr-lock.sha256" 2>/dev/null || true)" != "$lock_sum" ]; then
  echo "install-deps: npm ci in ui/"
  (cd "$ui" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" >"$ui/node_modules/.zyr-lock.sha256"
fi
