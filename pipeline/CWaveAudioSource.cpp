#include "pipeline/CWaveAudioSource.h"

#include "platform/alsa/AlsaCapture.h"

#include <algorithm>
#include <memory>

namespace {
constexpr int kWaitMs = 20; // how long one look at the device may wait
}

CWaveAudioSource::CWaveAudioSource(std::string device) : deviceId(std::move(device)) {}

bool CWaveAudioSource::Init(DeviceProfile& profile) {
    const uint32_t rate = AlsaCaptureRate(deviceId.c_str());
    if (rate != 0) {
        sampleRate = rate;
    }
    profile.samplerate = sampleRate;
    return rate != 0;
}

int32_t CWaveAudioSource::Run(IOVAudioSink& sink) {
    // Two alternating recording buffers; a full one is handed on while the other fills.
    std::unique_ptr<uint8_t[]> blocks[2] = {std::make_unique<uint8_t[]>(kBlockBytes),
                                            std::make_unique<uint8_t[]>(kBlockBytes)};
    std::unique_ptr<IAlsaCapture> capture = OpenAlsaCapture(deviceId.c_str(), sampleRate);
    if (!capture) {
        return -1;
    }
    int32_t result = 0;
    int current = 0;
    uint32_t filled = 0;
    while (!sink.IsStopped()) {
        const int32_t got =
            capture->Read(blocks[current].get() + filled, kRecordBytes - filled, kWaitMs);
        if (got < 0) {
            result = -1;
            break;
        }
        filled += static_cast<uint32_t>(got);
        if (filled < kRecordBytes) {
            continue;
        }
        for (uint32_t at = 0; at < filled; at += kPieceBytes) {
            int32_t stop = 0;
            sink.OnAudioData(blocks[current].get() + at, std::min(kPieceBytes, filled - at), &stop,
                             0);
        }
        filled = 0;
        current ^= 1;
    }
    // The recording ends before the buffers it fills are freed.
    capture->Stop();
    capture.reset();
    return result;
}
