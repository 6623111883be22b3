#pragma once

#include "encoding/CLavAudioEncoder.h"
#include "media/CAudioCodec.h"

#include <cstdint>

// AC-3 (Dolby Digital) encoder on libavcodec's "ac3": 48 kHz stereo at 192 kbit/s, the sound
// most TVs and the Xbox One take in a transport stream. One frame is 1536 samples (32 ms);
// each Encode turns one into one self-synchronising AC-3 frame (sync word 0x0B77), which
// goes into the stream as it is.
class CAC3Codec : public CAudioCodec {
public:
    static constexpr uint32_t kRate = 48000;
    static constexpr uint32_t kBitrate = 192000;
    static constexpr uint32_t kSamplesPerFrame = 1536;
    // The largest AC-3 frame (640 kbit/s at 32 kHz); ours are 768 bytes.
    static constexpr uint32_t kMaxFrameBytes = 3840;

    // False for a rate other than 48 kHz (the sources deliver the profile's rate and the
    // TV profiles ask for 48 kHz) or when the encoder is missing.
    bool Init(const DeviceProfile& profile) override;
    // Always true; a frame that cannot be encoded leaves `output` empty and writes
    // "FAILED TO ENCODE AUDIO PACKET\n".
    bool Encode(MediaBuffer& input, MediaBuffer& output) override;
    const MediaBuffer* GetSilenceFrame() override { return silenceFrame.get(); }
    uint32_t GetFrameDuration() override { return kSamplesPerFrame * 90000 / kRate; }
    uint32_t GetMaxFrameSize() override { return kMaxFrameBytes; }
    uint32_t GetInputFrameBytes() override { return kSamplesPerFrame * 4; }
    // The transform's overlap: a frame's packet holds the previous frame's last 256 samples.
    uint32_t GetDelay() override { return delay; }

private:
    CLavAudioEncoder encoder;
    uint32_t delay = 0;
    MediaBufferPtr silenceFrame;
};
