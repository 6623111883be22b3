#!/usr/bin/python3
"""A small MediaRenderer:1 of our own (GUPnP 1.6) for the push tests.

It serves AVTransport, ConnectionManager and RenderingControl. With --refuse-metadata CODE it
answers SetAVTransportURI that carries metadata with that UPnP error, as some TVs do. After
Play it fetches the URL it was given, asking for the DLNA content features, and checks the
bytes: a transport stream's sync bytes and the type of its sound stream, or an MP3 stream's
frame sync; it reports PLAYING once that worked. It logs the label the answer carried
("get protocolInfo http-get:*:TYPE:FEATURES", "*" for features it did not send) and the
metadata's item ("metadata protocolInfo ... class ..."), so a test can compare the two. Every
action and what it did goes to --log, one line each. On SIGTERM it withdraws (byebye) and
ends.
"""

import argparse
import os
import re
import signal
import sys
import tempfile
import threading
import time
import urllib.request
import uuid
import warnings
import xml.etree.ElementTree as ET

import gi

gi.require_version("GUPnP", "1.6")
from gi.repository import GLib, GObject, GUPnP  # noqa: E402

DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
 <specVersion><major>1</major><minor>0</minor></specVersion>
 <device>
  <deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>
  <friendlyName>{name}</friendlyName>
  <manufacturer>{manufacturer}</manufacturer>
  <modelName>{model}</modelName>
  <UDN>uuid:{udn}</UDN>
  <serviceList>
   <service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>
    <serviceId>urn:upnp-org:serviceId:AVTransport</serviceId><SCPDURL>/avt.xml</SCPDURL>
    <controlURL>{avt_control}</controlURL><eventSubURL>/avt/event</eventSubURL></service>
   <service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>
    <serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId><SCPDURL>/cm.xml</SCPDURL>
    <controlURL>/cm/control</controlURL><eventSubURL>/cm/event</eventSubURL></service>
   <service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>
    <serviceId>urn:upnp-org:serviceId:RenderingControl</serviceId><SCPDURL>/rc.xml</SCPDURL>
    <controlURL>/rc/control</controlURL><eventSubURL>/rc/event</eventSubURL></service>
  </serviceList>
 </device>
</root>
"""


def scpd(actions, variables):
    """An SCPD: actions as (name, [(arg, direction, variable)]), variables as (name, type, evented)."""
    out = ['<?xml version="1.0"?><scpd xmlns="urn:schemas-upnp-org:service-1-0">'
           '<specVersion><major>1</major><minor>0</minor></specVersion><actionList>']
    for name, args in actions:
        out.append("<action><name>%s</name><argumentList>" % name)
        for arg, direction, var in args:
            out.append("<argument><name>%s</name><direction>%s</direction>"
                       "<relatedStateVariable>%s</relatedStateVariable></argument>"
                       % (arg, direction, var))
        out.append("</argumentList></action>")
    out.append("</actionList><serviceStateTable>")
    for name, kind, evented in variables:
        out.append('<stateVariable sendEvents="%s"><name>%s</name><dataType>%s</dataType>'
                   "</stateVariable>" % ("yes" if evented else "no", name, kind))
    out.append("</serviceStateTable></scpd>")
    return "".join(out)


IID = ("InstanceID", "in", "A_ARG_TYPE_InstanceID")
AVT_SCPD = scpd(
    [("SetAVTransportURI", [IID, ("CurrentURI", "in", "AVTransportURI"),
                            ("CurrentURIMetaData", "in", "AVTransportURIMetaData")]),
     ("Play", [IID, ("Speed", "in", "TransportPlaySpeed")]),
     ("Stop", [IID]),
     ("GetTransportInfo", [IID, ("CurrentTransportState", "out", "TransportState"),
                           ("CurrentTransportStatus", "out", "TransportStatus"),
                           ("CurrentSpeed", "out", "TransportPlaySpeed")])],
    [("A_ARG_TYPE_InstanceID", "ui4", False), ("AVTransportURI", "string", False),
     ("AVTransportURIMetaData", "string", False), ("TransportPlaySpeed", "string", False),
     ("TransportState", "string", False), ("TransportStatus", "string", False),
     ("LastChange", "string", True)])
CM_SCPD = scpd(
    [("GetProtocolInfo", [("Source", "out", "SourceProtocolInfo"),
                          ("Sink", "out", "SinkProtocolInfo")])],
    [("SourceProtocolInfo", "string", True), ("SinkProtocolInfo", "string", True)])
CHANNEL = ("Channel", "in", "A_ARG_TYPE_Channel")
RC_SCPD = scpd(
    [("GetVolume", [IID, CHANNEL, ("CurrentVolume", "out", "Volume")]),
     ("SetVolume", [IID, CHANNEL, ("DesiredVolume", "in", "Volume")]),
     ("GetMute", [IID, CHANNEL, ("CurrentMute", "out", "Mute")]),
     ("SetMute", [IID, CHANNEL, ("DesiredMute", "in", "Mute")])],
    [("A_ARG_TYPE_InstanceID", "ui4", False), ("A_ARG_TYPE_Channel", "string", False),
     ("Volume", "ui2", False), ("Mute", "boolean", False), ("LastChange", "string", True)])


class Renderer:
    def __init__(self, args):
        self.args = args
        self.log_file = open(args.log, "a", buffering=1)
        self.uri = ""
        self.state = "NO_MEDIA_PRESENT"
        self.volume = 30
        self.mute = False
        self.fetcher = None
        self.stop_fetch = threading.Event()

    def log(self, text):
        self.log_file.write(text + "\n")

    def arg(self, action, name):
        value = action.get_value(name, GObject.TYPE_STRING)
        return value if isinstance(value, str) else (value.get_string() if value else "")

    def answer(self, action, **outs):
        for name, text in outs.items():
            value = GObject.Value(GObject.TYPE_STRING, str(text))
            action.set_value(name, value)
        action.return_success()

    def on_avt(self, _service, action):
        name = action.get_name()
        if name == "SetAVTransportURI":
            uri, meta = self.arg(action, "CurrentURI"), self.arg(action, "CurrentURIMetaData")
            if meta and self.args.refuse_metadata:
                self.log("SetAVTransportURI metadata=yes refused=%d" % self.args.refuse_metadata)
                action.return_error(self.args.refuse_metadata, "Illegal MIME-type")
                return
            self.log("SetAVTransportURI metadata=%s uri=%s" % ("yes" if meta else "no", uri))
            if meta:
                self.log("metadata " + meta.replace("\n", " "))
                self.log_item(meta)
            self.uri = uri
            self.state = "STOPPED"
            self.answer(action)
        elif name == "Play":
            self.log("Play speed=%s" % self.arg(action, "Speed"))
            self.state = "TRANSITIONING"
            self.stop_fetch.clear()
            self.fetcher = threading.Thread(target=self.fetch, args=(self.uri,), daemon=True)
            self.fetcher.start()
            self.answer(action)
        elif name == "Stop":
            self.log("Stop")
            self.stop_fetch.set()
            self.state = "STOPPED"
            self.answer(action)
        elif name == "GetTransportInfo":
            self.answer(action, CurrentTransportState=self.state, CurrentTransportStatus="OK",
                        CurrentSpeed="1")
        else:
            action.return_error(401, "Invalid Action")

    def log_item(self, meta):
        """The pushed item's class, title and res attributes, from its DIDL-Lite."""
        didl = "{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}"
        try:
            item = ET.fromstring(meta).find(didl + "item")
            res = item.find(didl + "res")
            self.log("metadata protocolInfo %s class %s duration %s title %s" % (
                res.get("protocolInfo"),
                item.findtext("{urn:schemas-upnp-org:metadata-1-0/upnp/}class"),
                res.get("duration", "-"), item.findtext("{http://purl.org/dc/elements/1.1/}title")))
        except (ET.ParseError, AttributeError) as e:
            self.log("metadata unreadable: %s" % e)

    @staticmethod
    def ts_sound_type(data, packet, offset):
        """The stream type of the first audio stream the PMT lists (0x0f AAC, 0x81 AC-3)."""
        def payload(pid):
            for i in range(len(data) // packet):
                p = data[i * packet + offset:(i + 1) * packet]
                if p[0] == 0x47 and ((p[1] & 0x1F) << 8 | p[2]) == pid and p[1] & 0x40:
                    start = 4 + (1 + p[4] if p[3] & 0x20 else 0)
                    return p[start + 1 + p[start]:]  # after the pointer field
            return None
        pat = payload(0)
        if pat is None:
            return None
        # The first program that is not the network's (program 0).
        pat_end = 3 + ((pat[1] & 0x0F) << 8 | pat[2]) - 4
        pmt_pid = next(((pat[i + 2] & 0x1F) << 8 | pat[i + 3] for i in range(8, pat_end, 4)
                        if pat[i] << 8 | pat[i + 1]), None)
        pmt = payload(pmt_pid) if pmt_pid is not None else None
        if pmt is None:
            return None
        end = 3 + ((pmt[1] & 0x0F) << 8 | pmt[2]) - 4
        i = 12 + ((pmt[10] & 0x0F) << 8 | pmt[11])
        while i + 5 <= end:
            kind = pmt[i]
            if kind in (0x03, 0x04, 0x0F, 0x11, 0x81, 0x06):
                return kind
            i += 5 + ((pmt[i + 3] & 0x0F) << 8 | pmt[i + 4])
        return None

    def fetch(self, uri):
        """Reads the stream as a TV would, while it plays; PLAYING once the bytes are sound."""
        try:
            request = urllib.request.Request(uri, headers={"User-Agent": "Test Renderer/1.0",
                                                           "getcontentFeatures.dlna.org": "1"})
            with urllib.request.urlopen(request, timeout=15) as reply:
                kind = reply.headers.get("Content-Type")
                self.log("get protocolInfo http-get:*:%s:%s" % (
                    kind, reply.headers.get("contentFeatures.dlna.org", "*")))
                data = b""
                while len(data) < 188 * 2000:
                    chunk = reply.read(65536)
                    if not chunk:
                        break
                    data += chunk
                if kind.startswith("audio/mpeg"):
                    sync = next((i for i in range(len(data) - 1)
                                 if data[i] == 0xFF and data[i + 1] & 0xE0 == 0xE0), None)
                    good = sync is not None and len(data) > 16000
                    self.log("fetched %d bytes of sound, MP3 frame sync %s" %
                             (len(data), "ok" if good else "bad"))
                else:
                    packet = 192 if uri.endswith("-192.ts") else 188
                    offset = 4 if packet == 192 else 0
                    count = len(data) // packet
                    good = count > 0 and all(
                        data[i * packet + offset] == 0x47 for i in range(count))
                    sound = self.ts_sound_type(data, packet, offset) if good else None
                    self.log("fetched %d packets of %d bytes, sync %s, type %s, sound stream "
                             "type %s" % (count, packet, "ok" if good else "bad", kind,
                                          "0x%02x" % sound if sound is not None else "none"))
                if good:
                    self.state = "PLAYING"
                while not self.stop_fetch.is_set() and reply.read(65536):
                    pass
        except Exception as e:  # noqa: BLE001 - any failure is the finding
            self.log("fetch failed: %s" % e)
            self.state = "STOPPED"

    def on_cm(self, _service, action):
        if action.get_name() == "GetProtocolInfo":
            self.log("GetProtocolInfo")
            self.answer(action, Source="", Sink=self.args.sink)
        else:
            action.return_error(401, "Invalid Action")

    def on_rc(self, _service, action):
        name = action.get_name()
        if self.args.no_volume:
            action.return_error(401, "Invalid Action")
        elif name == "GetVolume":
            self.answer(action, CurrentVolume=self.volume)
        elif name == "SetVolume":
            self.volume = int(self.arg(action, "DesiredVolume") or 0)
            self.log("SetVolume %d" % self.volume)
            self.answer(action)
        elif name == "GetMute":
            self.answer(action, CurrentMute="1" if self.mute else "0")
        elif name == "SetMute":
            self.mute = self.arg(action, "DesiredMute") in ("1", "true")
            self.log("SetMute %d" % self.mute)
            self.answer(action)
        else:
            action.return_error(401, "Invalid Action")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--interface", required=True)
    ap.add_argument("--name", default="Test Renderer")
    ap.add_argument("--manufacturer", default="Orvella Tests")
    ap.add_argument("--model", default="Refuser 1")
    ap.add_argument("--refuse-metadata", type=int, default=0)
    ap.add_argument("--no-volume", action="store_true")
    ap.add_argument("--sink", default="http-get:*:video/mpeg:*,http-get:*:audio/mpeg:*")
    ap.add_argument("--avt-control", default="/avt/control",
                    help="the AVTransport control URL it announces (another host's to test refusal)")
    ap.add_argument("--log", required=True)
    ap.add_argument("--pidfile")
    args = ap.parse_args()

    folder = tempfile.mkdtemp(prefix="ovrenderer-")
    for name, text in (("description.xml", DESCRIPTION.format(
            name=args.name, manufacturer=args.manufacturer, model=args.model,
            udn=uuid.uuid4(), avt_control=args.avt_control)), ("avt.xml", AVT_SCPD), ("cm.xml", CM_SCPD), ("rc.xml", RC_SCPD)):
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        context = GUPnP.Context.new(args.interface, 0)
    renderer = Renderer(args)
    root = GUPnP.RootDevice.new(context, "description.xml", folder)
    handlers = {"AVTransport": (renderer.on_avt, AVT_SCPD),
                "ConnectionManager": (renderer.on_cm, CM_SCPD),
                "RenderingControl": (renderer.on_rc, RC_SCPD)}
    services = []
    for kind, (handler, text) in handlers.items():
        service = root.get_service("urn:schemas-upnp-org:service:%s:1" % kind)
        # The library answers 401 itself for an action without a handler of its own name.
        for action in re.findall(r"<action><name>(\w+)</name>", text):
            service.connect("action-invoked::" + action, handler)
        services.append(service)
    root.set_available(True)
    renderer.log("available as %s" % args.name)
    if args.pidfile:
        with open(args.pidfile, "w") as f:
            f.write(str(os.getpid()))

    loop = GLib.MainLoop()

    def leave(*_):
        renderer.log("leaving")
        renderer.stop_fetch.set()
        root.set_available(False)  # byebye
        GLib.timeout_add(500, loop.quit)
        return GLib.SOURCE_REMOVE

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, leave)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, leave)
    loop.run()
    renderer.log("left")
    return 0


if __name__ == "__main__":
    sys.exit(main())
