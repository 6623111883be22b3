#!/usr/bin/env bash
# Click-to-output delay of each sound form, for two renderers side by side in one run:
# gmediarender with its default buffering (told to play by its AVTransport) and GStreamer's
# playbin. The computer's sound is the test bed's PulseAudio null sink "vsink", which
# orvella-server captures; gmediarender plays into a second null sink "gsink" and playbin into
# a third, "psink". Once both play, loud clicks go into vsink at uneven gaps (click k is k short
# pulses, so that it is known again at the far end); the three sinks' monitors are recorded
# side by side and each click's onset at a renderer's sink is set against its onset on the
# computer's. Prints, per form and renderer, the median and range of the delays, how many
# clicks came through and how many lost pulses on the way (the renderer dropped late sound).
# Server, renderer and control point live on a private three-host network (scripts/netns-test
# --trio), so no UPnP traffic leaves the machine. Needs root (network namespaces), Xvfb,
# PulseAudio (pactl, parec, paplay), gst-launch-1.0, gmediarender and python3.
# Takes about CLICKS x 5 s + 20 s per form (at most 20 s more): about 4 minutes with the
# defaults, under 6.
# usage: bench/sound/click-delay.sh [BUILD_DIR] [CLICKS] [FORMS]
#   BUILD_DIR  the build tree holding bin/orvella-server (default: build)
#   CLICKS     clicks per form, 1 to 10 (default 5)
#   FORMS      comma-separated, from wav,pcm,mp3,aac,flac (default all five)
# With CLICK_DELAY_VERBOSE=1 it also prints every onset it heard on each sink.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
clicks=${2:-5}
forms=${3:-wav,pcm,mp3,aac,flac}
for tool in "$build/bin/orvella-server" gmediarender gst-launch-1.0 parec paplay pactl python3; do
  command -v "$tool" >/dev/null || { echo "click-delay: $tool is missing" >&2; exit 1; }
done
source "$root/scripts/testbed.sh"
trap testbed_stop EXIT
mkdir -p "$TESTBED_DIR/home"
export HOME="$TESTBED_DIR/home" XDG_CONFIG_HOME="$TESTBED_DIR/home/.config"
testbed_start_display
testbed_start_pulse
for sink in gsink psink; do
  pactl load-module module-null-sink "sink_name=$sink" rate=48000 channels=2 >/dev/null
done
pactl set-default-sink vsink # the one the server captures
export GMR_LOG=$TESTBED_DIR/gmediarender.log
# gmediarender 0.1 sometimes aborts on its own assertion (see tests/hosting/road_renderer.sh):
# its host starts it again, at most four times, and the control point sends Play again.
# ORVELLA_DEBUG makes the server write how much silence its capture filled in and how much
# sound it cut to keep pace, which is printed at the end.
set +e
"$root/scripts/netns-test" --trio \
  sh -c 'ORVELLA_DEBUG=1 exec "$0" --no-upnp --bind "$OV_SERVER_ADDR" --port 0 --allow-all \
           >"$1" 2>&1' "$build/bin/orvella-server" "$TESTBED_DIR/server.out" -- \
  sh -c 'child=""; trap "[ -n \"\$child\" ] && kill \$child; exit 0" TERM
         for attempt in 1 2 3 4 5; do
           gmediarender -I "$OV_RENDERER_IF" -p 49494 -f "Click Renderer" \
             --gstout-audiosink pulsesink --gstout-audiodevice gsink \
             --gstout-videosink fakesink >>"$GMR_LOG" 2>&1 &
           child=$!; wait $child; echo "gmediarender ended ($?)" >>"$GMR_LOG"; child=""
         done' -- \
  sh -c 'exec python3 "$0" --server-out "$1" --renderer "http://$OV_RENDERER_ADDR:49494" \
           --clicks "$2" --forms "$3" --click-files "$4" ${CLICK_DELAY_VERBOSE:+--verbose}' \
  "$root/bench/sound/click_delay.py" "$TESTBED_DIR/server.out" "$clicks" "$forms" \
  "$TESTBED_DIR/click-%d.wav"
status=$?
set -e
grep -h '^Audio capture' "$TESTBED_DIR/server.out" | sed 's/^/server: /' || true
restarts=$(grep -c '^gmediarender ended' "$GMR_LOG" || true)
[[ $restarts -gt 0 ]] && echo "gmediarender ended $restarts times and was started again"
exit $status
