#pragma once

#include "config/DeviceProfile.h"
#include "media/CAudioCodec.h"
#include "media/CMuxer.h"
#include "media/CVideoCodec.h"

#include <memory>

// Picks the codecs and the multiplexer a device profile names. Null for a type the program
// does not know (the settings loader refuses such profiles; a zero-filled profile has 0).
std::unique_ptr<CVideoCodec> CreateVideoCodec(const DeviceProfile& profile); // 1 H.264, 10 raw
std::unique_ptr<CAudioCodec>
CreateAudioCodec(const DeviceProfile& profile); // any non-zero: AAC or AC-3
// The transport stream muxer takes its packet form (188 or 192) and the sound's stream type
// from the profile at Init.
std::unique_ptr<CMuxer> CreateMuxer(const DeviceProfile& profile); // 1 TS, 4 empty
// The capture period (ms) for frames of width × height: the profile's interval, lengthened
// where the profile's video codec needs it for the level its stream signals.
uint32_t VideoFrameInterval(const DeviceProfile& profile, uint32_t width, uint32_t height);
// The same for a stream whose picture keeps width × height whatever size the frames have.
uint32_t VideoPictureInterval(const DeviceProfile& profile, uint32_t width, uint32_t height);
