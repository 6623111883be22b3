#!/usr/bin/python3
"""The control host of the push road (scripts/netns-test --trio): orvella-server on the server
host was started with --play-on "Road Renderer" (gmediarender on the renderer host). Waits
for it to say it plays, judges 20 s of the renderer's video sink as the pull road does (every
frame rendered, the stream's time keeping pace, no pause), then stops orvella-server and checks
that the renderer was told to stop. Exits 0 when all of that holds. With --item Sound the
renderer is a speaker (gmediarender taking sound types only): orvella-server must have pushed
the Sound item, and the audio sink is judged instead.
"""

import argparse
import os
import re
import signal
import sys
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road_control_point as road  # noqa: E402
from road_control_point import GLib, GUPnP  # noqa: E402


def wait_for(seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        got = what()
        if got:
            return got
        time.sleep(0.1)
    return None


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def first_frame(log):
    with open(log, errors="replace") as f:
        return any("<%s>" % road.SINK in l and "rendering object" in l for l in f)


def transport_state(iface, name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        context = GUPnP.Context.new(iface, 0)
    found = {}
    cp = GUPnP.ControlPoint.new(context, road.MEDIA_RENDERER)
    cp.connect("device-proxy-available",
               lambda _cp, p: found.setdefault(p.get_friendly_name(), p))
    cp.set_active(True)
    if not road.pump(20, lambda: name in found):
        return "not found"
    avt = road.service(found[name], road.AVT)
    return road.call(avt, "GetTransportInfo", {"InstanceID": 0},
                     ["CurrentTransportState", "CurrentTransportStatus", "CurrentSpeed"])[
                         "CurrentTransportState"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--renderer-log", required=True)
    ap.add_argument("--name", default="Road Renderer")
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--fps-min", type=float, required=True)
    ap.add_argument("--item", choices=("Display", "Sound"), default="Display")
    args = ap.parse_args()
    road.SINK = "asink" if args.item == "Sound" else "vsink"
    out, err = os.path.join(args.dir, "out"), os.path.join(args.dir, "err")
    problems = []
    begun = time.monotonic()
    said = wait_for(60, lambda: "Playing on " + args.name in read(out) or
                    "cannot play" in read(err))
    print(read(out) + read(err))
    if not said or "cannot play" in read(err):
        print("problem: orvella-server did not play on the renderer", file=sys.stderr)
        return 1
    print("--play-on to playing: %.1f s" % (time.monotonic() - begun))
    path = "/Sound." if args.item == "Sound" else "/Display"
    if not re.search(r"Playing on %s: http://[\d.:]+%s" % (re.escape(args.name), re.escape(path)),
                     read(out)):
        print("problem: orvella-server did not push the %s item" % args.item, file=sys.stderr)
        return 1
    if not wait_for(20, lambda: first_frame(args.renderer_log)):
        print("problem: the renderer rendered nothing", file=sys.stderr)
        return 1
    time.sleep(1)
    mark = road.video_sink_report(args.renderer_log, 0)[-1]
    start = time.monotonic()
    time.sleep(args.seconds)
    problems += road.judge("renderer", args.renderer_log, mark, time.monotonic() - start, args)

    # Stopping Orvella stops what it started.
    with open(os.path.join(args.dir, "server.pid")) as f:
        pid = int(f.read().strip())
    os.kill(pid, signal.SIGTERM)
    if not wait_for(20, lambda: not os.path.exists("/proc/%d" % pid)):
        problems.append("orvella-server did not end on SIGTERM")
    state = transport_state(os.environ["OV_CLIENT_IF"], args.name)
    print("renderer state after orvella-server ended: " + state)
    if state != "STOPPED":
        problems.append("the renderer was not stopped: " + state)
    for p in problems:
        print("problem: " + p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
