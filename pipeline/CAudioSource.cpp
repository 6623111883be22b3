#include "pipeline/CAudioSource.h"

#include "platform/DebugOutput.h"
#include "platform/pulse/PulseMonitorRecorder.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFrameBytes = 4;        // one stereo 16-bit sample frame
constexpr uint32_t kMaxPieceFrames = 1024; // the sink takes at most one audio frame per call
constexpr int kServerTimeoutMs = 1000;

// Hands sound to the sink at real-time pace. The media manager stamps audio by counting
// frames, so the count delivered must follow the wall clock: stretches the server did not
// cover (an idle monitor starts 1-2 s late; holes; stalls) are filled with silence, and
// sound that arrives when the count is already ahead of the clock is cut back to it.
//
// Each poll's sound is settled as a whole. The lag (wall-clock frames minus delivered
// frames) may wander from 15 ms behind to 20 ms ahead without any correction, which absorbs
// the server's delivery jitter (about 15 ms peak to peak measured under load with 10 ms
// fragments); a correction brings it back to zero. Silence goes before the new sound, so the lag
// seen by the sink after any call stays within the band (and within one 1024-sample audio frame).
class Pacer {
public:
    Pacer(IOVAudioSink& sink, uint32_t rate)
        : sink_(sink), rate_(rate), start_(Clock::now()), behind_(rate * 15 / 1000),
          ahead_(rate / 50) {}

    // Sound from the server in capture order (null: a hole, silence), any length.
    void Collect(const uint8_t* data, uint32_t bytes) {
        const size_t at = pending_.size();
        pending_.resize(at + bytes);
        if (data != nullptr) {
            std::memcpy(pending_.data() + at, data, bytes);
        } else {
            std::memset(pending_.data() + at, 0, bytes);
        }
    }

    // Delivers what was collected since the last call, corrected to the clock.
    void Settle() {
        const uint64_t frames = pending_.size() / kFrameBytes;
        const int64_t lagAfter = Lag() - static_cast<int64_t>(frames);
        uint64_t skip = 0;
        if (lagAfter > behind_) {
            filled_ += static_cast<uint64_t>(lagAfter);
            Frames(nullptr, static_cast<uint64_t>(lagAfter));
        } else if (lagAfter < -ahead_) {
            // Keep the newest part: it is the least delayed.
            skip = std::min<uint64_t>(frames, static_cast<uint64_t>(-lagAfter));
            cut_ += skip;
        }
        Frames(pending_.data() + skip * kFrameBytes, frames - skip);
        // A frame split across two polls waits for its other half.
        pending_.erase(pending_.begin(), pending_.begin() + frames * kFrameBytes);
    }

    // One line for the diagnostics channel when capture ends.
    void Summary(const char* why) const {
        DebugOutputF("Audio capture %s: %llu frames, %llu filled with silence, %llu cut\n", why,
                     static_cast<unsigned long long>(delivered_),
                     static_cast<unsigned long long>(filled_),
                     static_cast<unsigned long long>(cut_));
    }

private:
    int64_t Lag() const {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
        return static_cast<int64_t>(static_cast<uint64_t>(us) * rate_ / 1000000) -
               static_cast<int64_t>(delivered_);
    }

    void Frames(const uint8_t* data, uint64_t frames) {
        while (frames > 0) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(frames, kMaxPieceFrames));
            int32_t stop = 0;
            sink_.OnAudioData(data, n * kFrameBytes, &stop, 0);
            delivered_ += n;
            frames -= n;
            if (data != nullptr) {
                data += n * kFrameBytes;
            }
        }
    }

    IOVAudioSink& sink_;
    const uint32_t rate_;
    const Clock::time_point start_;
    const int64_t behind_;   // frames the delivery may lag the clock before silence is added
    const int64_t ahead_;    // frames it may lead the clock before sound is cut
    uint64_t delivered_ = 0; // frames handed to the sink since start_
    uint64_t filled_ = 0;    // of those, silence for stretches the server did not cover
    uint64_t cut_ = 0;       // frames of sound dropped because the count ran ahead
    std::vector<uint8_t> pending_;
};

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
    Pacer pacer(sink, sampleRate);
    const IPulseMonitorRecorder::Deliver collect = [&pacer](const uint8_t* data, uint32_t bytes) {
        pacer.Collect(data, bytes);
    };
    auto next = Clock::now();
    while (!sink.IsStopped()) {
        if (recorder->Poll(collect) == IPulseMonitorRecorder::State::Failed) {
            // The stream goes on without new sound.
            pacer.Summary("failed");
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
    pacer.Summary("stopped");
    return 0;
}
