#pragma once

#include "config/DeviceProfile.h"

#include <cstdint>
#include <string>

// The one place that says what the live stream is called on the wire: the MIME type, the
// DLNA fourth field of protocolInfo (also the contentFeatures.dlna.org header) and the URL
// path of each form. The ContentDirectory's res elements and the HTTP answers both read it,
// so a label never disagrees with the bytes that go out.

// URL paths of the live display. "/Display" is the historical name; it serves the
// profile's first form.
constexpr const char* kDisplayPath = "/Display";
constexpr const char* kDisplayPath188 = "/Display.ts";
constexpr const char* kDisplayPath192 = "/Display-192.ts";

// Flags for live content that cannot seek: streaming transfer, background transfer,
// connection stall allowed, DLNA 1.5.
constexpr const char* kLiveDlnaFlags = "01700000000000000000000000000000";

struct DlnaLabel {
    std::string mime;        // the Content-Type and protocolInfo's third field
    std::string fourthField; // protocolInfo's fourth field; "*" when the profile has DLNA off

    // "http-get:*:MIME:FOURTH"
    std::string ProtocolInfo() const;
};

// The label of the live video stream as `profile` receives it in `packetSize` form
// (kPacketSize188 or kPacketSize192) at a picture of `width` x `height`.
// 188-byte packets are video/mpeg with an "_ISO" profile name; 192-byte packets
// (time-stamped) are video/vnd.dlna.mpeg-tts with "_T". The profile's own `pn`, when set,
// replaces the derived name; its `dlna` 0 leaves every DLNA field out.
DlnaLabel LiveVideoLabel(const DeviceProfile& profile, uint32_t packetSize, uint32_t width,
                         uint32_t height);

// The derived DLNA profile name alone, e.g. "AVC_TS_MP_HD_AAC_MULT5_ISO".
std::string LiveVideoProfileName(uint32_t packetSize, bool ac3, uint32_t width, uint32_t height);

// The URL path of a live video form.
const char* LiveVideoPath(uint32_t packetSize);
// The packet form a request path asks for: 188 or 192; 0 for "/Display" (the profile's
// first form) and for any path that is not the live display.
uint32_t LiveVideoPathForm(const std::string& path);
