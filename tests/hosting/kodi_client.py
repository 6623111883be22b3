#!/usr/bin/python3
"""Kodi as a real client of Orvella, driven through its JSON-RPC web interface.

Run inside a private network namespace (scripts/netns-test) by kodi_test.sh, which starts
Orvella, Kodi and their displays. Modes:
  url   opens the live stream's URL directly;
  upnp  lets Kodi's own UPnP client find Orvella, browse to the Display item and play it;
  push  waits for what orvella-server --play-on pushed to Kodi's own UPnP renderer: Kodi must
        play Orvella's live URL, and its volume must become the one orvella-server was told
        to set (--volume), after orvella-server reported Kodi's own volume first. Stopping
        orvella-server must stop Kodi's player.
Then watches for --seconds: the play time must advance, Kodi must report a video
resolution, and Kodi's screen must show the desktop's colour. Exits 0 when all hold, 1 with
the reasons when they do not.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.request


def rpc(port, method, params=None, timeout=10):
    body = {"jsonrpc": "2.0", "id": 1, "method": method}
    if params is not None:
        body["params"] = params
    request = urllib.request.Request(
        "http://127.0.0.1:%d/jsonrpc" % port, data=json.dumps(body).encode(),
        headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=timeout) as answer:
        reply = json.loads(answer.read().decode())
    if "error" in reply:
        raise RuntimeError("%s: %s" % (method, reply["error"]))
    return reply["result"]


def wait_for(what, seconds, probe):
    """Calls probe() until it returns something true; returns it, or None after `seconds`."""
    end = time.monotonic() + seconds
    last_error = None
    while time.monotonic() < end:
        try:
            value = probe()
            if value:
                return value
        except Exception as e:  # Kodi not up yet, or a folder not listed yet
            last_error = e
        time.sleep(0.5)
    print("kodi: gave up waiting for %s (%s)" % (what, last_error), file=sys.stderr)
    return None


def directory(port, path):
    result = rpc(port, "Files.GetDirectory", {"directory": path, "media": "video"}, timeout=30)
    return result.get("files") or []


def find_display_upnp(port, seconds, name="Display"):
    """Kodi's UPnP client: the server list, Orvella's root, the item `name` (Display or
    Sound)."""
    def server():
        for entry in directory(port, "upnp://"):
            if entry["label"].startswith("Orvella@"):
                return entry
        return None
    entry = wait_for("Orvella among Kodi's UPnP servers", seconds, server)
    if entry is None:
        return None
    print("kodi: found server %r at %s" % (entry["label"], entry["file"]))

    def display():
        for item in directory(port, entry["file"]):
            if item["label"].endswith("'s " + name):
                return item
        return None
    item = wait_for("the %s item in Orvella's root" % name, 30, display)
    if item is not None:
        print("kodi: found item %r at %s" % (item["label"], item["file"]))
    return item["file"] if item else None


def screen_colour(port, folder):
    """The mean colour of what Kodi draws, as (r, g, b) in 0..255: Kodi's own screenshot,
    read back from its GL frame buffer (the X server's copy of the window stays black)."""
    before = set(os.listdir(folder))
    rpc(port, "Input.ExecuteAction", {"action": "screenshot"})
    shot = wait_for("Kodi's screenshot", 15,
                    lambda: [f for f in os.listdir(folder) if f not in before and f.endswith(".png")])
    if not shot:
        raise RuntimeError("Kodi wrote no screenshot")
    time.sleep(0.5)  # written in one go, but give the writer its close
    out = subprocess.run(
        ["convert", os.path.join(folder, shot[0]), "-resize", "1x1!", "-depth", "8", "txt:-"],
        capture_output=True, text=True, timeout=30)
    for line in out.stdout.splitlines():
        if line.startswith("0,0:"):
            values = line.split("(")[1].split(")")[0].split(",")
            return tuple(int(float(v)) for v in values[:3])
    raise RuntimeError("no screenshot: " + out.stderr.strip())


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def check_push_volume(port, server_log, wanted):
    """Kodi's volume becomes `wanted` through our RenderingControl calls; orvella-server first
    reported the volume Kodi had. Returns the reasons it did not."""
    before = rpc(port, "Application.GetProperties", {"properties": ["volume"]})["volume"]
    got = wait_for("Kodi's volume at %d" % wanted, 30, lambda: rpc(
        port, "Application.GetProperties", {"properties": ["volume"]})["volume"] == wanted)
    now = rpc(port, "Application.GetProperties", {"properties": ["volume"]})["volume"]
    reported = [int(v) for v in re.findall(r"^Volume on [^:]+: (\d+)", read(server_log), re.M)]
    print("kodi: volume %s when first asked, %s now; orvella-server reported %s"
          % (before, now, reported))
    reasons = []
    if not got:
        reasons.append("Kodi's volume is %s, not the %d set through its renderer" % (now, wanted))
    if not reported or reported[-1] != wanted:
        reasons.append("orvella-server did not report the volume it set: %s" % reported)
    elif len(reported) < 2 and before != wanted:
        reasons.append("orvella-server never reported Kodi's own volume")
    return reasons


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=["url", "upnp", "push"], required=True)
    ap.add_argument("--kodi-port", type=int, default=8080)
    ap.add_argument("--url", help="the live stream's URL (mode url)")
    ap.add_argument("--shots", required=True, help="Kodi's screenshot folder")
    ap.add_argument("--colour", required=True, help="the desktop's colour, e.g. 3366CC")
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--item", choices=["Display", "Sound"], default="Display",
                    help="the item to play (mode upnp); the sound is judged by its play time")
    ap.add_argument("--server-log", help="orvella-server's output (mode push)")
    ap.add_argument("--server-pid", type=int, help="orvella-server's pid (mode push)")
    ap.add_argument("--volume", type=int, help="the volume orvella-server sets (mode push)")
    args = ap.parse_args()
    kind = "audio" if args.item == "Sound" else "video"

    if wait_for("Kodi's JSON-RPC", 90, lambda: rpc(args.kodi_port, "JSONRPC.Ping") == "pong") is None:
        return 1
    pushed = args.mode == "push"
    if args.mode == "url":
        target = args.url
    elif not pushed:
        target = find_display_upnp(args.kodi_port, 60, args.item)
        if target is None:
            return 1
    if not pushed:
        rpc(args.kodi_port, "Player.Open", {"item": {"file": target}})
    # A push: orvella-server finds Kodi's renderer and starts it (it waits up to 120 s).
    player = wait_for("a playing %s player" % kind, 150 if pushed else 30, lambda: [
        p for p in rpc(args.kodi_port, "Player.GetActivePlayers") if p["type"] == kind])
    if player is None:
        if pushed:
            print(read(args.server_log), file=sys.stderr)
        return 1
    pid = player[0]["playerid"]
    reasons = []
    if pushed:
        print(read(args.server_log))
        item = rpc(args.kodi_port, "Player.GetItem", {"playerid": pid, "properties": ["file"]})
        played = item["item"].get("file", "")
        print("kodi: the pushed item plays %s (%r)" % (played, item["item"].get("label")))
        if not re.match(r"http://[\d.]+:\d+/Display(-192)?\.ts$", played):
            reasons.append("Kodi plays %r, not Orvella's live display" % played)
        reasons += check_push_volume(args.kodi_port, args.server_log, args.volume)

    def seconds_played():
        t = rpc(args.kodi_port, "Player.GetProperties",
                {"playerid": pid, "properties": ["time", "speed"]})
        tm = t["time"]
        return tm["hours"] * 3600 + tm["minutes"] * 60 + tm["seconds"] + tm["milliseconds"] / 1000.0, t["speed"]

    start_wall = time.monotonic()
    first, _ = seconds_played()
    resolution = ""
    while time.monotonic() - start_wall < args.seconds:
        time.sleep(1)
        labels = rpc(args.kodi_port, "XBMC.GetInfoLabels",
                     {"labels": ["VideoPlayer.VideoResolution", "Player.Caching"]})
        resolution = resolution or labels.get("VideoPlayer.VideoResolution", "")
        if not rpc(args.kodi_port, "Player.GetActivePlayers"):
            reasons.append("the player stopped after %.0f s" % (time.monotonic() - start_wall))
            break
    last, speed = seconds_played() if not reasons else (first, 0)
    wall = time.monotonic() - start_wall
    print("kodi: played %.1f s of stream in %.1f s (speed %s), video resolution %r"
          % (last - first, wall, speed, resolution))
    # Kodi decodes and draws in software here: it must keep going, not keep real time to
    # the frame on a busy machine.
    if not reasons and last - first < wall / 2:
        reasons.append("the play time advanced %.1f s in %.1f s" % (last - first, wall))
    if kind == "video" and not resolution:
        reasons.append("Kodi reported no video resolution")
    want = tuple(int(args.colour[i:i + 2], 16) for i in (0, 2, 4))
    try:
        if kind == "video":
            got = screen_colour(args.kodi_port, args.shots)
            print("kodi: screen colour %s, desktop %s" % (got, want))
            if max(abs(a - b) for a, b in zip(got, want)) > 40:
                reasons.append("Kodi's screen shows %s, not the desktop's %s" % (got, want))
    except Exception as e:
        reasons.append("no screenshot of Kodi's screen: %s" % e)
    if pushed:
        # Stopping orvella-server stops what it started on Kodi.
        os.kill(args.server_pid, signal.SIGTERM)
        if wait_for("Kodi's player to stop", 30,
                    lambda: not rpc(args.kodi_port, "Player.GetActivePlayers")) is None:
            reasons.append("Kodi still plays after orvella-server ended")
        else:
            print("kodi: its player stopped when orvella-server ended")
    try:
        rpc(args.kodi_port, "Player.Stop", {"playerid": pid})
        # Kodi crashes when it is killed; asked to quit, it ends cleanly.
        rpc(args.kodi_port, "Application.Quit")
    except Exception:
        pass
    for r in reasons:
        print("kodi: FAIL: " + r, file=sys.stderr)
    return 1 if reasons else 0


if __name__ == "__main__":
    sys.exit(main())
