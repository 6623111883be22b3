#pragma once

#include <cstdint>

// The live response announces a fixed, never reached Content-Length (renderers that need a
// length to play), or none and ends by closing (players that re-buffer on a length they
// cannot reach, such as GStreamer's).
constexpr uint32_t kLiveLengthFixed = 0;
constexpr uint32_t kLiveLengthNone = 1;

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
    uint32_t livelength; // kLiveLengthFixed or kLiveLengthNone: the live response's length form
    uint32_t reserved1;
    uint32_t reserved2;
    int32_t audiotype;   // always 1 after a fetch
    uint32_t samplerate; // Hz; the audio source writes the device's rate into its copy
    uint32_t audiobitrate;
    uint32_t samplesize; // bits per sample
    uint32_t muxtype;    // 1 transport stream, 4 empty multiplexer
    char agent[100];
    char mime[100];
};
