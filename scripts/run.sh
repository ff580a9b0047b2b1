#!/usr/bin/env bash
# The main job: the desktop program on the demonstration recording, with no hardware.
#
# Everything the program keeps goes into a private folder under the build tree (the XDG
# folders point there), so a user's own configuration is never read or touched. On its first
# start the folder gets a configuration with one replay radio on the demonstration recording
# (generated when missing) at real time, the standard preset "demo" with every channel
# monitored, and the web console on 127.0.0.1 only. Once the console answers, the radio is
# started through it, as the apply button of the settings screen would, unless a console login
# is set: then the user starts it. Ctrl-C or closing the window ends the program.
#
#   scripts/run.sh [BUILD_DIR]      (BUILD_DIR: build/default)
# ZYR_RUN_DIR names another private folder (the whole-program test uses its own).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
root="${ZYR_RUN_DIR:-$build/run}"
mkdir -p "$root"
root="$(cd "$root" && pwd)"

export XDG_CONFIG_HOME="$root/config"
export XDG_DATA_HOME="$root/data"
export XDG_CACHE_HOME="$root/cache"
export XDG_STATE_HOME="$root/state"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
data="$XDG_DATA_HOME/jp.meridane.receiver"

"$build/testing/demo/zyr-demo-setup" --data "$data" --presets presets \
  --recording "$root/demo/demo.cu8" --output "$root/captures" ${ZYR_RUN_PORT:+--port "$ZYR_RUN_PORT"}

# The port the console listens on: web.json's, which the settings screen may have changed.
port="$(python3 -c 'import json,sys
try:
    print(int(json.load(open(sys.argv[1])).get("port", 35263)))
except Exception:
    print(35263)' "$data/web.json")"
url="http://127.0.0.1:$port/"

app="$build/app/main/zyr_app"
headless=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then headless=1; fi

pidfile="$root/zyr_app.pid"
rm -f "$pidfile"
if [ "$headless" = 1 ]; then
  # The window runs on a virtual display of its own; the browser is the way to see it.
  # A virtual display has no GPU: WebKit draws without its compositor there.
  export WEBKIT_DISABLE_COMPOSITING_MODE=1
  setsid xvfb-run -a -s "-screen 0 1400x900x24" bash -c 'echo $$ >"$1"; exec "$2"' run "$pidfile" "$app" &
else
  setsid bash -c 'echo $$ >"$1"; exec "$2"' run "$pidfile" "$app" &
fi
pid=$!
for _ in $(seq 1 50); do [ -s "$pidfile" ] && break; sleep 0.1; done
app_pid="$(cat "$pidfile" 2>/dev/null || echo "$pid")"
# The program (and the virtual display) run in a session of their own, so that Ctrl-C does
# not take the display away while the program is still closing its files: the script passes
# the signal on to the program alone, as one SIGTERM, and waits until it is done.
forward() { kill -TERM "$app_pid" 2>/dev/null || true; }
trap forward INT TERM

# Starts the radio once the console answers: the stored configuration, applied.
for _ in $(seq 1 300); do
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  if curl -s -o /dev/null --max-time 2 "$url"; then
    body="$(printf '{"config":%s}' "$(cat "$data/config.json")")"
    # With a console login set the call is refused (401): the script neither asks for the
    # password nor keeps one, so the radio waits for the user.
    answer="$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 -H 'Content-Type: application/json' \
      --data-binary "$body" "${url}api/rpc/apply_config" || true)"
    case "$answer" in
      2??) ;;
      401) echo "run: web console にログインが設定されているので、無線機はまだ始めていない（ウィンドウか、ログインしたブラウザの「▶ 開始」で始めてください）" >&2 ;;
      *) echo "run: 無線機を始められなかった（画面の設定から適用してください）" >&2 ;;
    esac
    echo
    echo "web console: $url"
    if [ "$headless" = 1 ]; then
      echo "画面が無いので、ウィンドウは仮想の画面で動いています。ブラウザで $url を開いてください。"
    fi
    echo "出力: $root/captures   終わるには Ctrl-C"
    break
  fi
  sleep 0.2
done
if [ -z "${body:-}" ] && kill -0 "$pid" 2>/dev/null; then
  echo "run: web console が $url で応答しない（画面の「▶ 開始」で無線機を始められます）" >&2
fi

# A signal interrupts the wait while the program is still finishing its files: wait again.
status=0
while :; do
  if wait "$pid"; then status=0; else status=$?; fi
  kill -0 "$pid" 2>/dev/null || break
done
exit "$status"
