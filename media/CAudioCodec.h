#pragma once

#include "config/DeviceProfile.h"
#include "media/MediaBuffer.h"

#include <cstdint>

// An audio encoder. Init, GetFrameDuration and GetMaxFrameSize run on the owner's thread;
// Encode and GetSilenceFrame on the audio thread; GetFrameDuration is constant after Init
// and may be read from any pipeline thread.
class CAudioCodec {
public:
    virtual ~CAudioCodec() = default;

    virtual bool Init(const DeviceProfile& /*profile*/) { return true; }
    // Encodes one frame from the start of `input` (at least GetInputFrameBytes); sets output's
    // length and writes the frame's duration in ticks into its time. The base copies the input.
    virtual bool Encode(MediaBuffer& input, MediaBuffer& output);
    // One encoded frame of silence, copied by callers, never freed. None in the base.
    virtual const MediaBuffer* GetSilenceFrame() { return nullptr; }
    virtual uint32_t GetFrameDuration() { return 0; } // 90 kHz ticks
    virtual uint32_t GetMaxFrameSize() { return 0; }  // bytes
    // PCM bytes one Encode takes (interleaved stereo, 16 bits): 1024 samples unless the
    // format's frame is longer (AC-3: 1536).
    virtual uint32_t GetInputFrameBytes() { return 4096; }
    // How much later (ticks) the decoded sound plays a sample than the frames' time stamps
    // say: the encoder's own delay, which pictures must be stamped later by as well.
    virtual uint32_t GetDelay() { return 0; }
};
