#pragma once

#include "config/DeviceProfile.h"

#include <array>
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
// 188-byte packets are the profile's `mime` (video/mpeg when it names none) with an "_ISO"
// profile name; 192-byte packets (time-stamped) are video/vnd.dlna.mpeg-tts with "_T". The
// 192-byte type never labels 188-byte packets, whatever `mime` says: a TV that trusts the
// type would read the packets wrongly. The profile's own `pn`, when set, replaces the
// derived name of its first form only (the form its `packetsize` names); its `dlna` 0 leaves
// every DLNA field out.
DlnaLabel LiveVideoLabel(const DeviceProfile& profile, uint32_t packetSize, uint32_t width,
                         uint32_t height);

// The derived DLNA profile name alone, e.g. "AVC_TS_MP_HD_AAC_MULT5_ISO".
std::string LiveVideoProfileName(uint32_t packetSize, bool ac3, uint32_t width, uint32_t height);

// The 188-byte type when neither the profile nor the program names another.
constexpr const char* kMime188 = "video/mpeg";
constexpr const char* kMime192 = "video/vnd.dlna.mpeg-tts";

// The live forms a renderer is offered, the profile's first form first.
std::array<uint32_t, 2> LiveVideoForms(const DeviceProfile& profile);

// protocolInfo's fourth field of a shared file, served whole with byte ranges: DLNA.ORG_OP=01
// (byte seek), streaming and background transfer, DLNA 1.5; "*" for a profile with DLNA off.
std::string SharedFileFourthField(const DeviceProfile& profile);

// The DLNA profile id of a JPEG picture of that size: JPEG_TN up to 160 x 160, JPEG_SM up to
// 640 x 480, JPEG_MED up to 1024 x 768, JPEG_LRG up to 4096 x 4096; "" beyond, or for an
// empty size.
std::string JpegProfileId(uint32_t width, uint32_t height);

// The URL path of a live video form.
const char* LiveVideoPath(uint32_t packetSize);
// The packet form a request path asks for: 188 or 192; 0 for "/Display" (the profile's
// first form) and for any path that is not the live display.
uint32_t LiveVideoPathForm(const std::string& path);
