#pragma once

#include <cstdint>

// The live response announces a fixed, never reached Content-Length (renderers that need a
// length to play), or none and ends by closing (players that re-buffer on a length they
// cannot reach, such as GStreamer's).
constexpr uint32_t kLiveLengthFixed = 0;
constexpr uint32_t kLiveLengthNone = 1;
// No length either way, framed as the request allows: chunked on HTTP/1.1, ended by closing
// on HTTP/1.0.
constexpr uint32_t kLiveLengthAuto = 2;

// The transport stream's packets: plain 188-byte packets, or each behind a 4-byte arrival
// time stamp (the 192-byte form some TVs want).
constexpr uint32_t kPacketSize188 = 188;
constexpr uint32_t kPacketSize192 = 192;

// The sound carried beside the picture in the live stream.
constexpr uint32_t kAudioCodecAac = 0;
constexpr uint32_t kAudioCodecAc3 = 1;

// One renderer's streaming parameters, chosen by its HTTP User-Agent. The text fields
// are zero-terminated within their fixed size. Fields marked "fetch" are derived anew by
// CConfig::GetDeviceProfile; the file's values of those never reach a caller.
struct DeviceProfile {
    char name[32];
    uint32_t interval;      // ms between captures (fetch)
    uint32_t queuesize;     // frames the media manager may queue (fetch)
    uint32_t sidebar;       // letterbox side bar in pixels (fetch)
    uint32_t topbar;        // letterbox top bar in pixels (fetch)
    uint32_t layered;       // 1: capture layered windows too (fetch)
    int32_t videotype;      // 1 H.264, 10 pass-through
    uint32_t maxbitrate;    // bits/s ceiling of the video (fetch)
    uint32_t targetbitrate; // bits/s to start with (fetch)
    uint32_t bitrate;
    uint32_t highbitrate;
    uint32_t lowbitrate;
    uint32_t iptvbitrate;
    uint32_t gop;        // frames from one key frame to the next (fetch)
    uint32_t fps;        // frames per second `interval` yields (fetch)
    uint32_t livelength; // kLiveLengthFixed, kLiveLengthNone or kLiveLengthAuto: the length form
    uint32_t reserved1;
    uint32_t reserved2;
    int32_t audiotype;   // always 1 after a fetch
    uint32_t samplerate; // Hz; the audio source writes the device's rate into its copy
    uint32_t audiobitrate;
    uint32_t samplesize; // bits per sample
    uint32_t muxtype;    // 1 transport stream, 4 empty multiplexer
    char agent[100];
    char mime[100];
    // Renderer-facing choices; the loader fills their defaults when a file leaves them out.
    uint32_t packetsize;  // kPacketSize188 or kPacketSize192: the first live form offered
    uint32_t audiocodec;  // kAudioCodecAac or kAudioCodecAc3
    uint32_t dlna;        // 1: DLNA fields in labels and headers; 0: none ("*")
    uint32_t dlnaheaders; // 1: DLNA headers on every live answer, not only when asked
    char pn[64];          // DLNA profile name; "" derives it from the stream
    char audiofirst[8];   // the sound item's first form ("wav", "pcm", "mp3", "aac", "flac"); ""
                          // default
};
