/*
 * Feeds the sink silence in real time, handing over only the samples the clock says are due and
 * counting them from the start time.
 */
#include "pipeline/CSilentAudioSource.h"

#include <chrono>
#include <thread>

namespace {
constexpr uint32_t kDefaultRate = 48000;
constexpr uint32_t kBytesPerSample = 4; // 16-bit stereo
} // namespace

CSilentAudioSource::CSilentAudioSource(uint32_t sampleRate)
    : sampleRate_(sampleRate != 0 ? sampleRate : kDefaultRate) {}

bool CSilentAudioSource::Init(DeviceProfile& profile) {
    if (profile.samplerate == 0) {
        profile.samplerate = sampleRate_;
    }
    sampleRate_ = profile.samplerate;
    return true;
}

int32_t CSilentAudioSource::Run(IOVAudioSink& sink) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point next = start;
    uint64_t sent = 0; // samples
    while (!sink.IsStopped()) {
        // As many samples as the time since the start holds: no drift from rounding.
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        // For example, 20000 µs elapsed at 48000 Hz gives 960 samples due. Because the total is
        // counted from the start, truncation never builds up.
        const uint64_t due = static_cast<uint64_t>(elapsed) * sampleRate_ / 1000000u;
        if (due > sent) {
            const uint64_t samples = due - sent;
            // Null data with only a byte count is the silence itself; CSoundHub's OnAudioData
            // turns null into zeros.
            sink.OnAudioData(nullptr, static_cast<uint32_t>(samples * kBytesPerSample), nullptr, 0);
            sent = due;
        }
        next += std::chrono::milliseconds(kPieceMs);
        std::this_thread::sleep_until(next);
    }
    return 0;
}
