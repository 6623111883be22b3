/*
 * Maps a device profile's numeric type fields to freshly owned codec and muxer objects, returning
 * null for any type value the switches do not handle. The two interval functions ask the H.264
 * codec for its period only when the video type is 1, and otherwise use the profile's interval
 * unchanged.
 */
#include "encoding/CodecFactory.h"

#include "encoding/CAACCodec.h"
#include "encoding/CAC3Codec.h"
#include "encoding/CAVCCodec.h"
#include "encoding/CTSMuxer.h"

std::unique_ptr<CVideoCodec> CreateVideoCodec(const DeviceProfile& profile) {
    switch (profile.videotype) {
    case 1:
        return std::make_unique<CAVCCodec>();
    case 10:
        return std::make_unique<CEmptyCodec>();
    default:
        return nullptr;
    }
}

std::unique_ptr<CAudioCodec> CreateAudioCodec(const DeviceProfile& profile) {
    if (profile.audiotype == 0) {
        return nullptr;
    }
    // Any non-zero audio type yields AC-3 only for that codec value; every other codec value falls
    // back to AAC.
    if (profile.audiocodec == kAudioCodecAc3) {
        return std::make_unique<CAC3Codec>();
    }
    return std::make_unique<CAACCodec>();
}

std::unique_ptr<CMuxer> CreateMuxer(const DeviceProfile& profile) {
    switch (profile.muxtype) {
    case 1:
        return std::make_unique<CTSMuxer>();
    case 4:
        return std::make_unique<CEmptyMuxer>();
    default:
        return nullptr;
    }
}

uint32_t VideoFrameInterval(const DeviceProfile& profile, uint32_t width, uint32_t height) {
    return profile.videotype == 1 ? CAVCCodec::StreamInterval(profile, width, height)
                                  : profile.interval;
}

uint32_t VideoPictureInterval(const DeviceProfile& profile, uint32_t width, uint32_t height) {
    return profile.videotype == 1 ? CAVCCodec::PictureInterval(profile, width, height)
                                  : profile.interval;
}
