#!/usr/bin/env bash
# Start-up delay of each sound form: GStreamer's playbin from its start to the first buffer
# its audio sink renders, against orvella-server on loopback (no UPnP), under the test bed's
# PulseAudio. Prints one line per form: the median and the range of RUNS runs.
# usage: bench/sound/startup.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
runs=${2:-5}
source "$root/scripts/testbed.sh"
trap testbed_stop EXIT
mkdir -p "$TESTBED_DIR/home"
export HOME="$TESTBED_DIR/home" XDG_CONFIG_HOME="$TESTBED_DIR/home/.config"
testbed_start_display
testbed_start_pulse
"$build/bin/orvella-server" --no-upnp --port 0 --bind 127.0.0.1 >"$TESTBED_DIR/server.out" 2>&1 &
TESTBED_PIDS+=($!)
testbed_wait 10 grep -q '^http://' "$TESTBED_DIR/server.out"
base=$(grep -m1 '^http://' "$TESTBED_DIR/server.out" | sed 's#/Display$##')
for form in wav pcm mp3 aac flac; do
  times=()
  for _ in $(seq "$runs"); do
    log="$TESTBED_DIR/gst.log"
    rm -f "$log"
    start=$(date +%s.%N)
    GST_DEBUG=basesink:5 GST_DEBUG_NO_COLOR=1 GST_DEBUG_FILE=$log timeout 15 \
      gst-launch-1.0 -q playbin "uri=$base/Sound.$form" \
      audio-sink="fakesink name=asink sync=true" video-sink=fakesink >/dev/null 2>&1 &
    player=$!
    first=""
    while [[ -z $first ]] && kill -0 "$player" 2>/dev/null; do
      if grep -q '<asink>.*rendering object' "$log" 2>/dev/null; then
        first=$(date +%s.%N)
      else
        sleep 0.01
      fi
    done
    kill "$player" 2>/dev/null || true
    wait "$player" 2>/dev/null || true
    [[ -n $first ]] && times+=("$(echo "$first - $start" | bc)")
    sleep 0.5
  done
  printf '%s\n' "${times[@]:-}" | sort -n | awk -v f="$form" -v n="$runs" '
    NF { t[++c] = $1 }
    END { if (c == 0) { printf "%-5s no buffer in %d runs\n", f, n; exit }
          printf "%-5s median %.2f s (%.2f to %.2f, %d of %d runs)\n", f, t[int((c + 1) / 2)], t[1], t[c], c, n }'
done
