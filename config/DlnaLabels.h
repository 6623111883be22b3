#pragma once

#include "config/DeviceProfile.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// The live sound item: "/Sound" followed by its form's extension ("/Sound.wav", ...).
constexpr const char* kSoundPathStem = "/Sound";
// The duration its res elements announce: long enough that no receiver treats the live
// sound as a track that ends.
constexpr const char* kSoundDuration = "99:59:59.000";

// The wire labels of each sound form, in the order of the encoders' SoundForm: its settings
// key, URL extension, MIME type (L16 adds ";rate=R;channels=2") and DLNA profile ("" where
// DLNA names none).
struct SoundLabel {
    const char* key;
    const char* extension;
    const char* mime;
    const char* pn;
};
inline constexpr SoundLabel kSoundLabels[] = {
    {"pcm", ".pcm", "audio/L16", "LPCM"}, {"wav", ".wav", "audio/wav", ""},
    {"mp3", ".mp3", "audio/mpeg", "MP3"}, {"aac", ".aac", "audio/vnd.dlna.adts", "AAC_ADTS_320"},
    {"flac", ".flac", "audio/flac", ""},
};
inline constexpr size_t kSoundLabelCount = sizeof kSoundLabels / sizeof kSoundLabels[0];
// The rate the L16 label names; the sound is captured at it.
constexpr uint32_t kSoundRate = 48000;

// The forms' order when a profile names no first form: WAV first (uncompressed, so a
// renderer that buffers a fixed number of bytes starts soonest, and its header tells every
// player what the bytes are, where some read bare L16 wrongly), then L16, then the
// compressed forms by how widely renderers take them.
inline constexpr const char* kSoundDefaultOrder[] = {"wav", "pcm", "mp3", "aac", "flac"};

// The indexes into kSoundLabels in the order `profile` is offered them: its `audiofirst`
// form first, then the default order.
std::array<size_t, kSoundLabelCount> SoundLabelOrder(const DeviceProfile& profile);
// The full MIME type of label `index` (L16 with its rate and channels).
std::string SoundMime(size_t index);
// The index of the form `path` (as "/Sound.wav") asks for; nullopt for any other path.
std::optional<size_t> SoundPathForm(const std::string& path);

// protocolInfo's fourth field of a live sound form with DLNA profile `pn` ("" names none):
// no seeking, streaming transfer, DLNA 1.5; "*" for a profile with DLNA off.
std::string LiveSoundFourthField(const DeviceProfile& profile, const std::string& pn);
