#pragma once

#include <cstdint>

// Where an audio source delivers its sound: 16-bit signed little-endian stereo PCM at the
// rate the source's Init wrote into the profile. Implemented by the media manager.
class IOVAudioSink {
public:
    // Called on the thread that runs the source, one call per piece of sound, in capture
    // order. `data` null means `bytes` bytes of silence. `bytes` is a whole number of
    // 4-byte sample frames, at most 4096 (one audio frame). The sink stores its stop state
    // in `*stop` (non-zero: stop); the sources rely on IsStopped instead. `reserved` is 0.
    // Must not block for long.
    virtual void OnAudioData(const uint8_t* data, uint32_t bytes, int32_t* stop,
                             int32_t reserved) = 0;
    // Any thread, any time; once true it stays true.
    virtual bool IsStopped() = 0;

protected:
    ~IOVAudioSink() = default;
};
