#!/usr/bin/python3
"""A small MediaRenderer:1 of our own (GUPnP 1.6) for the push tests.

It serves AVTransport, ConnectionManager and RenderingControl. With --refuse-metadata CODE it
answers SetAVTransportURI that carries metadata with that UPnP error, as some TVs do. After
Play it fetches the URL it was given and checks the transport stream's sync bytes; it reports
PLAYING once that worked. Every action and what it did goes to --log, one line each. On
SIGTERM it withdraws (byebye) and ends.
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

    def fetch(self, uri):
        """Reads the stream as a TV would, while it plays; PLAYING once the bytes are sound."""
        try:
            request = urllib.request.Request(uri, headers={"User-Agent": "Test Renderer/1.0"})
            with urllib.request.urlopen(request, timeout=15) as reply:
                data = b""
                while len(data) < 188 * 2000:
                    chunk = reply.read(65536)
                    if not chunk:
                        break
                    data += chunk
                packet = 192 if uri.endswith("-192.ts") else 188
                offset = 4 if packet == 192 else 0
                count = len(data) // packet
                good = all(data[i * packet + offset] == 0x47 for i in range(count))
                self.log("fetched %d packets of %d bytes, sync %s, type %s" %
                         (count, packet, "ok" if good and count else "bad",
                          reply.headers.get("Content-Type")))
                if good and count:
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
