#!/usr/bin/python3
"""The control point of the three-host road (run by scripts/netns-test --trio).

Finds Orvella's media server and the renderer with GUPnP, browses to the Display item (or, with
--item Sound, the sound item), picks the first res whose protocolInfo GUPnP-AV finds compatible
with the renderer's sink list, tells the renderer to play it, watches it for a while and reads
the renderer's GStreamer log: the video sink (the audio sink for the sound) must render every
buffer at the stream's rate, dropping none, with no pause.
Prints its measurements; exits 0 when the road holds, 1 with the reasons when it does not.
"""

import argparse
import os
import re
import socket
import subprocess
import sys
import time
import warnings
import xml.etree.ElementTree as ET

import gi

gi.require_version("GUPnP", "1.6")
gi.require_version("GUPnPAV", "1.0")
from gi.repository import GLib, GObject, GUPnP, GUPnPAV  # noqa: E402

MEDIA_SERVER = "urn:schemas-upnp-org:device:MediaServer:1"
MEDIA_RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"
CDS = "urn:schemas-upnp-org:service:ContentDirectory"
CMS = "urn:schemas-upnp-org:service:ConnectionManager"
AVT = "urn:schemas-upnp-org:service:AVTransport"
DIDL = "{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}"
DC = "{http://purl.org/dc/elements/1.1/}"


def pump(seconds, until=lambda: False):
    """Runs the main loop's pending work for up to `seconds`, or until `until()` holds."""
    ctx = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end and not until():
        while ctx.pending():
            ctx.iteration(False)
        time.sleep(0.02)
    return until()


def call(proxy, name, args, outs):
    """One SOAP action; returns the out arguments as a dict of strings."""
    action = GUPnP.ServiceProxyAction.new_from_list(
        name, list(args.keys()), [str(v) for v in args.values()])
    proxy.call_action(action, None)
    if not outs:
        return {}
    ok, values = action.get_result_list(list(outs), [GObject.TYPE_STRING] * len(outs))
    if not ok:
        raise RuntimeError(name + " failed")
    return dict(zip(outs, values))


def service(device, kind):
    for s in device.list_services():
        if s.get_service_type().startswith(kind):
            return s
    raise RuntimeError("no " + kind + " on " + device.get_friendly_name())


# The sink the checks read: "vsink" (the picture) or "asink" (the sound item), set by main.
SINK = "vsink"


def video_sink_report(log_path, since_line):
    """What the renderer's judged sink (vsink, or asink for the sound) did after line
    `since_line` of its log: buffers rendered, the stream times of the first and last, late
    buffers and PLAYING->PAUSED turns (a re-buffering pause), and the line to continue from."""
    rendered, late, pauses, times = 0, 0, 0, []
    times_re = re.compile(r"chain_unlocked:<%s> got times start: (\d+):(\d+):([\d.]+)" % SINK)
    with open(log_path, errors="replace") as f:
        lines = f.readlines()[since_line:]
    for line in lines:
        if "<%s>" % SINK not in line:
            continue
        m = times_re.search(line)
        if m:
            times.append(int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3)))
        elif "rendering object" in line:
            rendered += 1
        elif "is_too_late" in line and "scheduled in time" not in line:
            late += 1
        elif "PLAYING to PAUSED" in line:
            pauses += 1
    span = times[-1] - times[0] if len(times) > 1 else 0.0
    return rendered, late, pauses, span, len(times), len(lines) + since_line


def log_lines(path):
    try:
        with open(path, errors="replace") as f:
            return sum(1 for _ in f)
    except OSError:
        return 0


def judge(what, log, since_line, span, args):
    """The checks of a played stretch of `span` seconds from line `since_line` of `log`."""
    rendered, late, pauses, stream_span, received, _ = video_sink_report(log, since_line)
    fps = rendered / span
    # The stream's own rate, from the time stamps of the frames the sink received.
    stream_fps = (received - 1) / stream_span if stream_span > 0 else 0.0
    print("%s over %.1f s: %d of %d frames rendered (%.1f fps; the stream's time stamps: "
          "%.1f fps over %.1f s), %d late, %d pauses" %
          (what, span, rendered, received, fps, stream_fps, stream_span, late, pauses))
    problems = []
    if fps < args.fps_min:
        problems.append("%s rendered %.1f fps, below %.1f" % (what, fps, args.fps_min))
    # Every frame received is rendered, and the stream's time keeps pace with the wall clock:
    # a stall or a re-buffering pause shows as stream time lost.
    # The sinks drop a frame later than 20 ms as a TV's would; one rendered later still but
    # within that is only counted.
    if rendered < received:
        problems.append("%s: %d of %d frames dropped" % (what, received - rendered, received))
    if stream_span < 0.9 * span:
        problems.append("%s: stream time %.1f s over %.1f s" % (what, stream_span, span))
    if pauses:
        problems.append("%s: %d re-buffering pauses" % (what, pauses))
    return problems


def playbin_run(url, args):
    """GStreamer's playbin on `url` for the same time, its video sink judged as above."""
    log = args.renderer_log + ".playbin"
    # A log left by an earlier run would pass for this player's first frames until GStreamer
    # starts and truncates it.
    try:
        os.remove(log)
    except FileNotFoundError:
        pass
    env = dict(os.environ, GST_DEBUG="basesink:5", GST_DEBUG_NO_COLOR="1", GST_DEBUG_FILE=log)
    player = subprocess.Popen(
        ["gst-launch-1.0", "-m", "playbin", "uri=" + url,
         "video-sink=fakesink name=vsink sync=true qos=true max-lateness=20000000", "audio-sink=fakesink name=asink sync=true"],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    begun = time.monotonic()
    while log_lines(log) == 0 or video_sink_report(log, 0)[0] == 0:
        if time.monotonic() - begun > 15 or player.poll() is not None:
            player.kill()
            return ["playbin rendered no frame"]
        time.sleep(0.02)
    print("playbin start to first rendered frame: %.2f s" % (time.monotonic() - begun))
    time.sleep(1)
    mark = video_sink_report(log, 0)[-1]
    begun = time.monotonic()
    time.sleep(args.seconds)
    span = time.monotonic() - begun
    problems = judge("playbin", log, mark, span, args)
    player.terminate()
    try:
        out, _ = player.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        player.kill()
        out, _ = player.communicate()
    with open(log + ".gst-launch", "w") as f:
        f.write(out)
    # gst-launch pauses the pipeline whenever the queue runs low again after it first played.
    lines = out.splitlines()
    playing = next((i for i, l in enumerate(lines) if "setting pipeline to playing" in l.lower()), None)
    rebuffer = [l for l in lines[(playing or 0) + 1:] if "setting pipeline to paused" in l.lower()]
    print("playbin: %d re-buffering pauses after it first played" % len(rebuffer))
    if playing is None or rebuffer:
        problems.append("playbin: %s" % (rebuffer[0] if rebuffer else "never played"))
    return problems


def ts_payload(packet):
    """(pid, payload_unit_start, payload) of one 188-byte transport packet."""
    pid = ((packet[1] & 0x1F) << 8) | packet[2]
    start = 4
    if packet[3] & 0x20:
        start += 1 + packet[4]
    return pid, bool(packet[1] & 0x40), packet[start:] if packet[3] & 0x10 else b""


def first_idr_probe(url, agent, limit=10.0):
    """A renderer's GET on a plain socket: seconds to the first byte of the response and to
    the end of the first packet that completes an IDR slice's start code on the video PID."""
    host, _, rest = url[len("http://"):].partition("/")
    addr, _, port = host.partition(":")
    sock = socket.create_connection((addr, int(port or 80)), timeout=limit)
    sent = time.monotonic()
    sock.sendall(("GET /%s HTTP/1.0\r\nHost: %s\r\nUser-Agent: %s\r\n\r\n" %
                  (rest, host, agent)).encode())
    data, first_byte, body, video_pid, pmt_pids, tail = b"", None, None, None, set(), b""
    try:
        while time.monotonic() - sent < limit:
            chunk = sock.recv(65536)
            if not chunk:
                break
            if first_byte is None:
                first_byte = time.monotonic() - sent
            data += chunk
            if body is None:
                end = data.find(b"\r\n\r\n")
                if end < 0:
                    continue
                body, data = True, data[end + 4:]
            while len(data) >= 188:
                packet, data = data[:188], data[188:]
                if packet[0] != 0x47:
                    return first_byte, None
                pid, unit_start, payload = ts_payload(packet)
                if pid == 0 and unit_start and not pmt_pids:
                    section = payload[1 + payload[0]:]
                    length = ((section[1] & 0x0F) << 8) | section[2]
                    for i in range(8, 3 + length - 4, 4):
                        if (section[i] << 8) | section[i + 1]:
                            pmt_pids.add(((section[i + 2] & 0x1F) << 8) | section[i + 3])
                elif pid in pmt_pids and unit_start and video_pid is None:
                    section = payload[1 + payload[0]:]
                    length = ((section[1] & 0x0F) << 8) | section[2]
                    i = 12 + (((section[10] & 0x0F) << 8) | section[11])
                    while i < 3 + length - 4:
                        if section[i] == 0x1B:  # H.264
                            video_pid = ((section[i + 1] & 0x1F) << 8) | section[i + 2]
                        i += 5 + (((section[i + 3] & 0x0F) << 8) | section[i + 4])
                elif pid == video_pid:
                    tail = (tail + payload)[-(len(payload) + 3):]
                    at = tail.find(b"\x00\x00\x01")
                    while at >= 0 and at + 3 < len(tail):
                        if tail[at + 3] & 0x1F == 5:
                            return first_byte, time.monotonic() - sent
                        at = tail.find(b"\x00\x00\x01", at + 1)
    finally:
        sock.close()
    return first_byte, None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--renderer-log", required=True)
    ap.add_argument("--fps-min", type=float, required=True)
    ap.add_argument("--playbin", action="store_true",
                    help="then play the same URL with GStreamer's playbin on this host")
    ap.add_argument("--item", choices=("Display", "Sound"), default="Display",
                    help="the item to play; the sound is judged by the audio sink")
    args = ap.parse_args()
    global SINK
    SINK = "asink" if args.item == "Sound" else "vsink"
    iface = os.environ["OV_CLIENT_IF"]
    problems = []

    with warnings.catch_warnings():
        # new_full wants the address family and UDA version that new chooses for us.
        warnings.simplefilter("ignore", DeprecationWarning)
        context = GUPnP.Context.new(iface, 0)
    found = {}

    def available(_cp, proxy):
        found.setdefault(proxy.get_device_type(), proxy)

    points = []
    for target in (MEDIA_SERVER, MEDIA_RENDERER):
        cp = GUPnP.ControlPoint.new(context, target)
        cp.connect("device-proxy-available", available)
        cp.set_active(True)
        points.append(cp)
    t0 = time.monotonic()
    if not pump(30, lambda: MEDIA_SERVER in found and MEDIA_RENDERER in found):
        print("discovery: found only", list(found), file=sys.stderr)
        return 1
    server, renderer = found[MEDIA_SERVER], found[MEDIA_RENDERER]
    print("discovered %s and %s in %.1f s" % (server.get_friendly_name(),
                                              renderer.get_friendly_name(),
                                              time.monotonic() - t0))

    listing = call(service(server, CDS), "Browse",
                   {"ObjectID": "0", "BrowseFlag": "BrowseDirectChildren", "Filter": "*",
                    "StartingIndex": 0, "RequestedCount": 0, "SortCriteria": ""},
                   ["Result", "NumberReturned", "TotalMatches", "UpdateID"])["Result"]
    item = next(i for i in ET.fromstring(listing).iter(DIDL + "item")
                if i.findtext(DC + "title", "").endswith(args.item))
    sinks = call(service(renderer, CMS), "GetProtocolInfo", {}, ["Source", "Sink"])["Sink"]
    sink_infos = [GUPnPAV.ProtocolInfo.new_from_string(s) for s in sinks.split(",") if s]
    if SINK == "asink":
        print("renderer's sound types: " + " ".join(
            sorted({i.get_mime_type() for i in sink_infos if i.get_mime_type().startswith("audio/")})))
    chosen = None
    for res in item.iter(DIDL + "res"):
        info = GUPnPAV.ProtocolInfo.new_from_string(res.get("protocolInfo"))
        ok = any(info.is_compatible(s) for s in sink_infos)
        print("res %s %s: %s" % (res.text, res.get("protocolInfo"),
                                 "compatible" if ok else "no match"))
        if ok and chosen is None:
            chosen = res
    if chosen is None:
        print("no res of the %s item matches the renderer's sink list" % args.item,
              file=sys.stderr)
        return 1

    # Start-up as a renderer sees it, measured (not judged) before the road.
    for agent in ("GStreamer souphttpsrc 1.22.0 libsoup/3.2.2", "Some TV") * (SINK == "vsink"):
        for _ in range(2):
            first_byte, idr = first_idr_probe(chosen.text, agent)
            print("GET (%s) to first byte: %s, to first IDR: %s" % (
                agent, "%.3f s" % first_byte if first_byte is not None else "none",
                "%.3f s" % idr if idr is not None else "none"))
            time.sleep(1)  # the server ends the pipeline of the closed connection

    avt = service(renderer, AVT)
    for attempt in range(3):
        try:
            call(avt, "SetAVTransportURI",
                 {"InstanceID": 0, "CurrentURI": chosen.text, "CurrentURIMetaData": listing}, [])
            start_line = log_lines(args.renderer_log)
            played = time.monotonic()
            call(avt, "Play", {"InstanceID": 0, "Speed": "1"}, [])
            break
        except GLib.Error as e:
            # The renderer's own abort (see road_renderer.sh): once it is back, again.
            print("Play failed (%s); the renderer is started again" % e.message)
            if attempt == 2:
                raise
            time.sleep(3)
    state = ""
    while time.monotonic() - played < 15:
        state = call(avt, "GetTransportInfo", {"InstanceID": 0},
                     ["CurrentTransportState", "CurrentTransportStatus", "CurrentSpeed"])[
                         "CurrentTransportState"]
        if state == "PLAYING":
            break
        time.sleep(0.05)
    print("Play to PLAYING: %.2f s" % (time.monotonic() - played))
    if state != "PLAYING":
        problems.append("renderer state %s, not PLAYING" % state)

    # The first frame the video sink renders after Play.
    first = None
    while first is None and time.monotonic() - played < 15:
        with open(args.renderer_log, errors="replace") as f:
            for line in f.readlines()[start_line:]:
                if "<%s>" % SINK in line and "rendering object" in line:
                    first = time.monotonic() - played
                    break
        time.sleep(0.02)
    print("Play to first rendered buffer: %s" %
          ("%.2f s" % first if first is not None else "none"))

    # Counted from a settled start: the first second after the first frame is left out.
    time.sleep(1)
    mark = video_sink_report(args.renderer_log, start_line)[-1]
    begun = time.monotonic()
    time.sleep(args.seconds)
    span = time.monotonic() - begun
    problems += judge("renderer", args.renderer_log, mark, span, args)
    state = call(avt, "GetTransportInfo", {"InstanceID": 0},
                 ["CurrentTransportState", "CurrentTransportStatus", "CurrentSpeed"])[
                     "CurrentTransportState"]
    if state != "PLAYING":
        problems.append("renderer left PLAYING: " + state)
    call(avt, "Stop", {"InstanceID": 0}, [])
    if args.playbin:
        problems += playbin_run(chosen.text, args)
    for p in problems:
        print("problem: " + p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
