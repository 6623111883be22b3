#pragma once

#include <cstdint>
#include <memory>

// ALSA capture of 16-bit little-endian stereo, for machines without a PulseAudio server.

// The first of 44100, 48000 and 96000 Hz that `device` offers for 16-bit stereo capture;
// 0 when the device cannot be opened or offers none of them.
uint32_t AlsaCaptureRate(const char* device);

class IAlsaCapture {
public:
    virtual ~IAlsaCapture() = default;
    // Waits at most `timeoutMs` for recorded sound and copies up to `bytes` (whole 4-byte
    // frames) into `dst`. Returns the bytes copied (0: none yet), or -1 on a device error.
    virtual int32_t Read(uint8_t* dst, uint32_t bytes, int timeoutMs) = 0;
    // Ends the recording at once, dropping what the device still holds.
    virtual void Stop() = 0;
};

// Opens `device` for capture at `rate` and starts recording. Null on failure.
std::unique_ptr<IAlsaCapture> OpenAlsaCapture(const char* device, uint32_t rate);
