#!/usr/bin/python3
"""The control host of bench/sound/click-delay.sh (run inside its private network).

For each sound form: tells gmediarender (by its AVTransport) to play the form's URL and starts
GStreamer's playbin on the same URL, each playing into its own PulseAudio null sink. Once both
play, it plays loud clicks into the computer's sink (the one the server captures) at uneven
gaps, records the three sinks' monitors side by side, and reports for each renderer the delay
from a click's onset on the computer to its onset at the renderer's output. playbin runs as
gst-launch-1.0 runs it, pausing while its network queue refills, as GStreamer asks players to.
Only the standard library: parec, paplay, pactl and gst-launch-1.0 do the sound.
"""

import argparse
import array
import math
import os
import re
import signal
import struct
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
import wave

RATE = 48000
BLOCK = RATE // 200  # 5 ms blocks: the recorder looks inside a block only when it is loud
THRESHOLD = int(32768 * 0.1)  # -20 dBFS; the click is -6 dBFS, the rest digital silence
# Click k is k pulses of 10 ms, 80 ms apart (at most 10, within 0.75 s), so a renderer that
# drops a click, or pauses to buffer and plays the rest later, cannot make one click pass for
# another. A coded pulse rings (and MP3 or AAC smear it) by some tens of ms, less than the
# 70 ms of quiet between two.
PULSE, PULSE_GAP = 0.010, 0.080
GROUP = 1.0  # s from a click's onset within which loud sound belongs to that click
QUIET = 0.020  # s of quiet that separates two pulses of a click
GAPS = [4.0, 5.5, 4.6, 6.3, 5.1, 4.3, 5.8, 4.9, 6.0, 4.4]  # s between clicks (uneven)
AVT = "urn:schemas-upnp-org:service:AVTransport:1"


class Recorder:
    """parec of one sink's monitor; keeps each click it hears as [onset sample, pulses]."""

    def __init__(self, sink):
        self.sink = sink
        self.onsets = []  # [sample index of the first loud sample, pulses counted, peak]
        self.proc = subprocess.Popen(
            ["parec", "-d", sink + ".monitor", "--raw", "--format=s16le", "--channels=1",
             "--rate=%d" % RATE, "--latency-msec=10", "--client-name=click-delay"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        # Sample 0's time: the least of (arrival - samples so far), over every read; a
        # read that a busy machine delays only makes its own estimate later.
        self.anchor = math.inf
        self.samples = 0
        self.last_loud = -math.inf
        self.thread = threading.Thread(target=self._run, name="rec-" + sink, daemon=True)
        self.thread.start()

    def _run(self):
        pending = b""
        while True:
            chunk = self.proc.stdout.read1(65536)
            now = time.monotonic()
            if not chunk:
                return
            pending += chunk
            usable = len(pending) - len(pending) % (2 * BLOCK)
            data, pending = pending[:usable], pending[usable:]
            samples = array.array("h", data)
            if sys.byteorder != "little":
                samples.byteswap()
            arrived = self.samples + len(samples) + len(pending) // 2
            self.anchor = min(self.anchor, now - arrived / RATE)
            for start in range(0, len(samples), BLOCK):
                block = samples[start:start + BLOCK]
                peak = max(max(block), -min(block))
                if peak < THRESHOLD:
                    continue
                first = next(i for i, s in enumerate(block) if abs(s) >= THRESHOLD)
                index = self.samples + start + first
                quiet = (index - self.last_loud) / RATE
                self.last_loud = self.samples + start + BLOCK
                if self.onsets and (index - self.onsets[-1][0]) / RATE < GROUP:
                    if quiet >= QUIET:
                        self.onsets[-1][1] += 1
                    self.onsets[-1][2] = max(self.onsets[-1][2], peak)
                elif quiet >= QUIET:
                    self.onsets.append([index, 1, peak])
            self.samples += len(samples)

    def times(self):
        """(wall-clock onset, pulses) of each click heard."""
        return [(self.anchor + i / RATE, n) for i, n, _ in self.onsets]

    def peaks(self):
        """The loudest sample of each click heard, dBFS."""
        return [20 * math.log10(p / 32768) for _, _, p in self.onsets]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.thread.join(2)


def soap(control_url, action, args):
    body = "".join("<%s>%s</%s>" % (k, escape(str(v)), k) for k, v in args.items())
    envelope = ('<?xml version="1.0"?><s:Envelope'
                ' xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"'
                ' s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                '<u:%s xmlns:u="%s">%s</u:%s></s:Body></s:Envelope>' % (action, AVT, body, action))
    request = urllib.request.Request(control_url, data=envelope.encode(), headers={
        "Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": '"%s#%s"' % (AVT, action)})
    with urllib.request.urlopen(request, timeout=10) as reply:
        return reply.read().decode(errors="replace")


def wait_renderer(base, seconds):
    """True once gmediarender answers HTTP at `base` (within `seconds`)."""
    start = time.monotonic()
    while True:
        try:
            urllib.request.urlopen(base + "/description.xml", timeout=2).read()
            return True
        except urllib.error.HTTPError:
            return True  # it answers
        except OSError:
            if time.monotonic() - start > seconds:
                return False
            time.sleep(0.2)


def escape(text):
    for raw, entity in (("&", "&amp;"), ("<", "&lt;"), (">", "&gt;"), ('"', "&quot;")):
        text = text.replace(raw, entity)
    return text


def sink_indices():
    out = subprocess.run(["pactl", "list", "short", "sinks"], capture_output=True, text=True).stdout
    return {f[1]: f[0] for f in (line.split("\t") for line in out.splitlines()) if len(f) > 1}


def playing_sinks():
    """Indices of the sinks that have an uncorked stream (a renderer in PLAYING)."""
    out = subprocess.run(["pactl", "list", "sink-inputs"], capture_output=True, text=True).stdout
    playing = set()
    for entry in out.split("Sink Input #")[1:]:
        sink = re.search(r"^\s*Sink: (\d+)", entry, re.M)
        corked = re.search(r"^\s*Corked: (\w+)", entry, re.M)
        if sink and corked and corked.group(1) == "no":
            playing.add(sink.group(1))
    return playing


def write_click(path, pulses):
    """`pulses` pulses of 2 kHz at half scale, then 0.2 s of silence (48 kHz stereo)."""
    frames = []
    for n in range(int(((pulses - 1) * PULSE_GAP + PULSE + 0.2) * RATE)):
        t = n / RATE
        loud = t % PULSE_GAP < PULSE and t < pulses * PULSE_GAP
        v = int(16384 * math.sin(2 * math.pi * 2000 * t)) if loud else 0
        frames.append(struct.pack("<hh", v, v))
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(frames))


def match(played, heard):
    """The delay of each heard click, and how many of them lost pulses on the way.
    A click heard whole names itself by its pulses; one that lost some (the renderer dropped
    late sound) is the played click with at least as many pulses whose delay is nearest to
    the previous click's, so a renderer that paused to buffer still has its clicks named."""
    sent = dict((n, t) for t, n in played)
    whole = sorted(t - sent[n] for t, n in heard if n in sent and t >= sent[n])
    if not whole:
        return [], 0
    # A click cut to the pulses of another can pass for it: the delay most of them agree on.
    reference = max(whole, key=lambda d: sum(abs(e - d) < 0.5 for e in whole))
    delays, used, cut = [], set(), 0
    for t, n in heard:
        options = [(abs(t - tp - reference), np) for np, tp in sent.items()
                   if np >= n and tp <= t and np not in used]
        if not options:
            continue
        miss, np = min(options)
        if miss >= min(GAPS) / 2:
            continue
        used.add(np)
        cut += np != n
        reference = t - sent[np]
        delays.append(reference)
    return delays, cut


def summary(result, clicks):
    delays, cut = result
    if not delays:
        return "no click heard"
    s = sorted(delays)
    median = s[len(s) // 2] if len(s) % 2 else (s[len(s) // 2 - 1] + s[len(s) // 2]) / 2
    return "median %.2f s (%.2f to %.2f, %d of %d clicks%s)" % (
        median, s[0], s[-1], len(s), clicks, ", %d cut short" % cut if cut else "")


def run_form(form, args, base, control_url, click_path, indices):
    url = "%s/Sound.%s" % (base, form)
    sinks = {"computer": args.computer_sink, "gmediarender": args.gmr_sink,
             "playbin": args.playbin_sink}
    recorders = {name: Recorder(sink) for name, sink in sinks.items()}
    player = None
    notes = []
    try:
        try:
            soap(control_url, "Stop", {"InstanceID": 0})
        except OSError:
            pass
        for attempt in range(3):
            try:
                soap(control_url, "SetAVTransportURI",
                     {"InstanceID": 0, "CurrentURI": url, "CurrentURIMetaData": ""})
                soap(control_url, "Play", {"InstanceID": 0, "Speed": 1})
                break
            except OSError as e:
                # gmediarender 0.1 sometimes aborts on its own assertion; the renderer host
                # starts it again (see click-delay.sh).
                notes.append("gmediarender refused Play (%s)" % e)
                if attempt == 2 or not wait_renderer(control_url.split("/upnp/")[0], 15):
                    break
        player = subprocess.Popen(
            ["gst-launch-1.0", "-q", "playbin", "uri=" + url,
             "audio-sink=pulsesink device=%s client-name=playbin" % args.playbin_sink,
             "video-sink=fakesink"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        # Both renderers play once each has an uncorked stream on its sink (bounded).
        wanted = {indices[args.gmr_sink], indices[args.playbin_sink]}
        start = time.monotonic()
        while not wanted <= playing_sinks() and time.monotonic() - start < args.start_wait:
            time.sleep(0.1)
        started = playing_sinks()
        for name in ("gmediarender", "playbin"):
            if indices[sinks[name]] not in started:
                notes.append("%s did not play within %d s" % (name, args.start_wait))
        time.sleep(args.settle)
        for k, gap in enumerate(GAPS[:args.clicks], 1):
            subprocess.Popen(["paplay", "-d", args.computer_sink, click_path % k],
                             stderr=subprocess.DEVNULL)
            time.sleep(gap)
        # The last clicks may still be on their way (a renderer holding seconds of sound).
        deadline = time.monotonic() + args.tail
        while time.monotonic() < deadline and any(
                len(recorders[n].onsets) < len(recorders["computer"].onsets)
                for n in ("gmediarender", "playbin")):
            time.sleep(0.2)
        time.sleep(GROUP)  # the rest of the last click's pulses
    finally:
        if player:
            os.killpg(player.pid, signal.SIGTERM)
            player.wait()
        try:
            soap(control_url, "Stop", {"InstanceID": 0})
        except OSError:
            pass
        for r in recorders.values():
            r.stop()
    played = recorders["computer"].times()
    if sorted(n for _, n in played) != list(range(1, args.clicks + 1)):
        notes.append("the computer's sink carried clicks of %s pulses, not 1 to %d" % (
            [n for _, n in played], args.clicks))
    results = {n: match(played, recorders[n].times()) for n in ("gmediarender", "playbin")}
    if args.verbose or any(len(d) != len(played) or cut for d, cut in results.values()):
        t0 = played[0][0] if played else 0.0
        for name, r in recorders.items():
            print("%s %s clicks (onset s after the first one/pulses/peak dBFS): %s" % (
                form, name, " ".join("%.2f/%d/%.0f" % (t - t0, n, p)
                                     for (t, n), p in zip(r.times(), r.peaks()))))
    return results, len(played), notes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server-out", required=True, help="file where the server prints its URL")
    ap.add_argument("--renderer", required=True, help="gmediarender's base URL")
    ap.add_argument("--forms", default="wav,pcm,mp3,aac,flac")
    ap.add_argument("--clicks", type=int, default=5)
    ap.add_argument("--computer-sink", default="vsink")
    ap.add_argument("--gmr-sink", default="gsink")
    ap.add_argument("--playbin-sink", default="psink")
    ap.add_argument("--start-wait", type=int, default=20)
    ap.add_argument("--settle", type=float, default=2.0)
    ap.add_argument("--tail", type=float, default=12.0)
    ap.add_argument("--click-files", required=True, help="a path with %%d for the click's number")
    ap.add_argument("--verbose", action="store_true", help="print every onset")
    args = ap.parse_args()
    args.clicks = max(1, min(args.clicks, len(GAPS)))

    base = None
    start = time.monotonic()
    while base is None and time.monotonic() - start < 20:
        try:
            with open(args.server_out) as f:
                m = re.search(r"^(http://\S+)/Display$", f.read(), re.M)
                base = m and m.group(1)
        except OSError:
            pass
        time.sleep(0.2)
    if base is None:
        print("click-delay: the server printed no URL", file=sys.stderr)
        return 1
    control_url = args.renderer.rstrip("/") + "/upnp/control/rendertransport1"
    if not wait_renderer(args.renderer.rstrip("/"), 20):
        print("click-delay: gmediarender does not answer", file=sys.stderr)
        return 1
    for k in range(1, args.clicks + 1):
        write_click(args.click_files % k, k)
    indices = sink_indices()
    rows = []
    for form in args.forms.split(","):
        results, played, notes = run_form(form, args, base, control_url, args.click_files, indices)
        for note in notes:
            print("%s: %s" % (form, note))
        line = [form] + [summary(results[n], played) for n in ("gmediarender", "playbin")]
        print("%-5s gmediarender %s; playbin %s" % tuple(line), flush=True)
        rows.append(line)
        time.sleep(1)  # the server ends the encoder of the closed connections
    print("\n| form | gmediarender (default buffering) | playbin |\n|---|---|---|")
    for form, g, p in rows:
        print("| %s | %s | %s |" % (form, g, p))
    return 0


if __name__ == "__main__":
    sys.exit(main())
