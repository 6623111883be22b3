#pragma once

#include "pipeline/CAudioSource.h"

#include <cstdint>

// Silence at real-time pace: the sound track of a stream when no sound can be recorded (no
// sound server answers, or the one there was went away), so the picture still streams and
// the multiplexer's clock, which the sound drives, keeps running.
class CSilentAudioSource : public CAudioSource {
public:
    // `sampleRate`: the stream's rate in Hz (0: 48000), 16-bit stereo.
    explicit CSilentAudioSource(uint32_t sampleRate = 0);

    // Writes the rate into the profile (when it has none); always true.
    bool Init(DeviceProfile& profile) override;
    // Delivers silence in pieces of kPieceMs until sink.IsStopped(); returns 0.
    int32_t Run(IOVAudioSink& sink) override;

    static constexpr uint32_t kPieceMs = 20;

private:
    uint32_t sampleRate_;
};
