#include "pipeline/CAudioSource.h"

#include "pipeline/CAudioPacer.h"
#include "platform/DebugOutput.h"
#include "platform/pulse/PulseMonitorRecorder.h"

#include <chrono>
#include <thread>

namespace {
using Clock = std::chrono::steady_clock;
constexpr uint32_t kFrameBytes = 4; // one stereo 16-bit sample frame
constexpr int kServerTimeoutMs = 1000;

// One line for the diagnostics channel when capture ends.
void Summary(const char* why, const CAudioPacer& pacer) {
    DebugOutputAtF(DebugLevel::Info,
                   "Audio capture %s: %llu frames, %llu filled with silence, %llu cut\n", why,
                   static_cast<unsigned long long>(pacer.Delivered()),
                   static_cast<unsigned long long>(pacer.Filled()),
                   static_cast<unsigned long long>(pacer.Cut()));
}
} // namespace

bool CAudioSource::Init(DeviceProfile& profile) {
    const uint32_t rate = PulseDefaultSinkRate(kServerTimeoutMs);
    if (rate != 0) {
        profile.samplerate = rate;
    }
    sampleRate = profile.samplerate;
    return true;
}

bool CAudioSource::ServerAnswers() {
    return PulseServerAnswers(kServerTimeoutMs);
}

int32_t CAudioSource::Run(IOVAudioSink& sink) {
    if (sampleRate == 0) {
        return -1;
    }
    // Recorded at the rate Init reported, which the codec was set up for; should the
    // default sink change meanwhile, the server resamples.
    auto recorder =
        CreatePulseMonitorRecorder(sampleRate, sampleRate * kFrameBytes * kFragmentMs / 1000);
    if (!recorder) {
        return -1;
    }
    CAudioPacer pacer(sink, sampleRate);
    const IPulseMonitorRecorder::Deliver collect = [&pacer](const uint8_t* data, uint32_t bytes) {
        pacer.Collect(data, bytes);
    };
    auto next = Clock::now();
    while (!sink.IsStopped()) {
        if (recorder->Poll(collect) == IPulseMonitorRecorder::State::Failed) {
            // The stream goes on without new sound.
            Summary("failed", pacer);
            return -1;
        }
        pacer.Settle();
        next += std::chrono::milliseconds(kPollMs);
        const auto now = Clock::now();
        if (next < now) {
            next = now; // late polls are not repeated to catch up
        }
        std::this_thread::sleep_until(next);
    }
    Summary("stopped", pacer);
    return 0;
}
