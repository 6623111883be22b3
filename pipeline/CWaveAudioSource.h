#pragma once

#include "pipeline/CAudioSource.h"

#include <cstdint>
#include <string>

// Records from an ALSA capture device (the sound card's own input, e.g. a stereo mix).
// Chosen when no PulseAudio server answers. Two alternating buffers are filled in turn and
// each full one is handed on in pieces of at most 4096 bytes.
class CWaveAudioSource : public CAudioSource {
public:
    static constexpr uint32_t kBlockBytes = 81920;  // allocated per buffer
    static constexpr uint32_t kRecordBytes = 40960; // recorded per buffer
    static constexpr uint32_t kPieceBytes = 4096;   // most bytes per OnAudioData

    // `device` is the ALSA capture device name.
    explicit CWaveAudioSource(std::string device = "default");

    // Picks 44100, else 48000, else 96000 Hz (16-bit stereo), writes it into the profile's
    // samplerate (also on failure) and returns whether the device can capture.
    bool Init(DeviceProfile& profile) override;
    uint32_t Reserved() override { return 0; }
    // Records until sink.IsStopped(); -1 when the device cannot be opened or fails.
    int32_t Run(IOVAudioSink& sink) override;

private:
    std::string deviceId;        // ALSA device name
    uint32_t sampleRate = 44100; // Hz
};
