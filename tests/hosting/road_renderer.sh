#!/usr/bin/env bash
# The renderer host of the three-host road: gmediarender with sinks that keep the stream's
# clock, its GStreamer log (video sink "vsink") going to LOG for the control point.
# usage: road_renderer.sh LOG [gmediarender arguments, e.g. --gstout-buffer-duration 2]
# gmediarender 0.1 (Debian 12) sometimes aborts on its own assertion in
# UPnPLastChangeCollector_finish when a buffering renderer gets Play; it is started again
# (at most twice) and the control point, which sees the Play fail, sends it again. Every
# restart is written to LOG.restarts.
set -uo pipefail
log=$1; shift
export GST_DEBUG=basesink:5 GST_DEBUG_NO_COLOR=1 GST_DEBUG_FILE=$log
child=""
trap '[[ -n $child ]] && kill -TERM "$child" 2>/dev/null; wait; exit 0' TERM INT
for attempt in 1 2 3; do
  gmediarender -I "$OV_RENDERER_IF" -f "Road Renderer" \
    -u 5ad1b2c4-0d7e-4c1a-9a57-3f2e6b8d1c11 -p 49494 \
    --gstout-videopipe "fakesink name=vsink sync=true qos=true max-lateness=20000000" \
    --gstout-audiopipe "fakesink name=asink sync=true" "$@" &
  child=$!
  wait "$child"
  status=$?
  child=""
  if [[ $status -ne 134 || $attempt -eq 3 ]]; then
    exit "$status"
  fi
  echo "gmediarender aborted (attempt $attempt); starting it again" | tee -a "$log.restarts" >&2
done
