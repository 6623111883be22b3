#!/usr/bin/env python3
"""What one host gets from orvella-server: Browse, the live stream and a file.

usage: access_probe.py SERVER_ADDR HTTP_PORT FILE_NAME [--location URL | --discover]
Prints one line "browse=S live=S file=S description=S registrar=S", each S an HTTP status (Browse:
200, 606 for a UPnP refusal, or the HTTP status; the registrar's IsAuthorized likewise), "-" when there was no answer. With
--discover the description URL is found by an SSDP search (printed as location=URL).
"""
import re
import socket
import sys
import urllib.error
import urllib.request
from urllib.parse import urljoin

BROWSE = """<?xml version="1.0"?>
<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">
<s:Body><u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">
<ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>
<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria></SortCriteria>
</u:Browse></s:Body></s:Envelope>"""


REGISTRAR = "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1"
AUTHORIZED = """<?xml version="1.0"?>
<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">
<s:Body><u:IsAuthorized xmlns:u="%s"><DeviceID></DeviceID></u:IsAuthorized></s:Body></s:Envelope>""" % REGISTRAR


def discover(target, tries=10):
    """LOCATION of the media server, by M-SEARCH to `target` (multicast or unicast)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1.0)
    msg = ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
           "MX: 1\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n").encode()
    for _ in range(tries):
        s.sendto(msg, (target, 1900))
        try:
            while True:
                data, _ = s.recvfrom(4096)
                m = re.search(rb"(?im)^location:\s*(\S+)", data)
                if m:
                    return m.group(1).decode()
        except socket.timeout:
            continue
    return None


def status_of(request, timeout=4.0, want_body=0):
    try:
        with urllib.request.urlopen(request, timeout=timeout) as r:
            body = r.read(want_body) if want_body else b""
            return str(r.status), body
    except urllib.error.HTTPError as e:
        body = e.read()
        m = re.search(rb"<errorCode>(\d+)</errorCode>", body)
        return (m.group(1).decode() if m else str(e.code)), body
    except Exception:
        return "-", b""


def main():
    addr, port, name = sys.argv[1], sys.argv[2], sys.argv[3]
    location = None
    if "--location" in sys.argv:
        location = sys.argv[sys.argv.index("--location") + 1]
    elif "--discover" in sys.argv:
        location = discover("239.255.255.250")
        print("location=%s" % location)
    out = {}
    if location:
        code, desc = status_of(urllib.request.Request(location), want_body=65536)
        out["description"] = code
        control = None
        # The description of our own server: its ContentDirectory control URL. When it is
        # refused, the URL is the one our device host always gives it.
        m = re.search(rb"ContentDirectory.*?<controlURL>([^<]+)</controlURL>", desc, re.S)
        control = urljoin(location, m.group(1).decode()) if m else None
        if control is None:
            control = sys.argv[sys.argv.index("--control") + 1] if "--control" in sys.argv else None
        if control:
            print("control=%s" % control)
            req = urllib.request.Request(control, data=BROWSE.encode(), method="POST", headers={
                "Content-Type": 'text/xml; charset="utf-8"',
                "SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#Browse"',
                "User-Agent": "ProbeTV/1.0"})
            out["browse"], _ = status_of(req)
        m = re.search(rb"MediaReceiverRegistrar.*?<controlURL>([^<]+)</controlURL>", desc, re.S)
        if m:
            req = urllib.request.Request(
                urljoin(location, m.group(1).decode()), data=AUTHORIZED.encode(), method="POST",
                headers={"Content-Type": 'text/xml; charset="utf-8"',
                         "SOAPACTION": '"%s#IsAuthorized"' % REGISTRAR,
                         "User-Agent": "ProbeTV/1.0"})
            code, body = status_of(req, want_body=4096)
            # Granted only with Result 1 in the answer.
            if code == "200" and not re.search(rb"<Result>1</Result>", body):
                code = "200-not-granted"
            out["registrar"] = code
    base = "http://%s:%s/" % (addr, port)
    ua = {"User-Agent": "ProbeTV/1.0"}
    code, body = status_of(urllib.request.Request(base + "Display", headers=ua), want_body=376)
    # A live answer counts only with transport-stream packets in it.
    out["live"] = code if code != "200" or (len(body) >= 188 and body[0] == 0x47) else "200-empty"
    out["file"], _ = status_of(urllib.request.Request(base + name, headers=ua), want_body=16)
    print(" ".join("%s=%s" % (k, out.get(k, "-")) for k in ("browse", "live", "file", "description", "registrar")))


if __name__ == "__main__":
    main()
