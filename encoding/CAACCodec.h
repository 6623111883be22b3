#pragma once

#include "encoding/CLavAudioEncoder.h"
#include "media/CAudioCodec.h"

#include <cstdint>
#include <memory>

// AAC-LC encoder on libavcodec's native "aac" encoder: one 1024-sample stereo PCM frame in,
// one ADTS frame (our own 7-byte header, no CRC) out per Encode.
//
// The encoder works one frame behind: a frame's packet only comes out once the next frame
// has gone in. Init primes it with one frame of silence, so every Encode returns exactly
// one frame and the sound runs one frame (1024 samples) late, at a constant offset.
class CAACCodec : public CAudioCodec {
public:
    CAACCodec();
    ~CAACCodec() override;
    CAACCodec(const CAACCodec&) = delete;
    CAACCodec& operator=(const CAACCodec&) = delete;

    // Two channels at the profile's samplerate and audiobitrate; false when the encoder
    // refuses them (e.g. a rate outside the ADTS table).
    bool Init(const DeviceProfile& profile) override;
    // Always true; a frame that cannot be encoded or does not fit into `output` leaves it
    // empty and writes "FAILED TO ENCODE AUDIO PACKET\n".
    bool Encode(MediaBuffer& input, MediaBuffer& output) override;
    const MediaBuffer* GetSilenceFrame() override { return silenceFrame.get(); }
    uint32_t GetFrameDuration() override { return frameDuration; }
    uint32_t GetMaxFrameSize() override { return maxFrameBytes; }
    // The priming frame, played first by a decoder, and the encoder's own padding
    // (1024 samples) ahead of the first input.
    uint32_t GetDelay() override { return delay; }

    // The largest legal stereo frame: 6144 bits per channel plus the ADTS header.
    static constexpr uint32_t kAdtsHeaderBytes = 7;
    static constexpr uint32_t kMaxStereoFrameBytes = 2 * 6144 / 8 + kAdtsHeaderBytes;
    // Writes one raw AAC-LC payload behind a 7-byte ADTS header into `output` (stereo,
    // sampling_frequency_index `rateIndex`) and sets its length; false, output untouched,
    // when the frame does not fit the output or the header's 13-bit length field.
    static bool FrameAdts(const uint8_t* payload, size_t size, uint8_t rateIndex,
                          MediaBuffer& output);

private:
    bool EncodeOne(const uint8_t* pcm, MediaBuffer& output);

    CLavAudioEncoder encoder;
    uint8_t adtsRateIndex = 0;

    uint32_t inputFrameBytes = 4096; // 1024 samples x 2 channels x 16 bits
    uint32_t frameDuration = 0;      // 90 kHz ticks per frame
    uint32_t delay = 0;              // ticks
    uint32_t maxFrameBytes = kMaxStereoFrameBytes;
    MediaBufferPtr silenceFrame;
    MediaBufferPtr silenceInput;
};
