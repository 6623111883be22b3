#include "pipeline/CAudioSource.h"

#include "platform/pulse/PulseMonitorRecorder.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFrameBytes = 4;        // one stereo 16-bit sample frame
constexpr uint32_t kMaxPieceFrames = 1024; // the sink takes at most one audio frame per call
constexpr int kServerTimeoutMs = 1000;

// Hands sound to the sink at real-time pace. The media manager stamps audio by counting
// frames, so the count delivered must follow the wall clock: stretches the server did not
// cover (an idle monitor starts 1-2 s late; holes; stalls) are filled with silence, and
// sound that arrives after its span was already filled is cut back to the clock.
class Pacer {
public:
    Pacer(IOVAudioSink& sink, uint32_t rate)
        : sink_(sink), rate_(rate), start_(Clock::now()),
          behindLimit_(rate / 200), // 5 ms late: fill with silence
          aheadLimit_(rate / 50) {} // 20 ms early: cut the oldest sound

    // Sound from the server in capture order (null: silence), any length.
    void Sound(const uint8_t* data, uint32_t bytes) {
        // Complete a frame split across two pieces.
        if (carried_ > 0) {
            const uint32_t take = std::min(kFrameBytes - carried_, bytes);
            if (data != nullptr) {
                std::memcpy(carry_ + carried_, data, take);
            } else {
                std::memset(carry_ + carried_, 0, take);
            }
            carried_ += take;
            bytes -= take;
            if (data != nullptr) {
                data += take;
            }
            if (carried_ == kFrameBytes) {
                carried_ = 0;
                Frames(carry_, 1);
            }
        }
        uint64_t frames = bytes / kFrameBytes;
        const uint32_t rest = bytes % kFrameBytes;
        if (rest > 0) {
            if (data != nullptr) {
                std::memcpy(carry_, data + frames * kFrameBytes, rest);
            } else {
                std::memset(carry_, 0, rest);
            }
            carried_ = rest;
        }
        const uint64_t expected = Expected();
        if (delivered_ + frames > expected + aheadLimit_) {
            // Keep the newest part, up to the clock: it is the least delayed.
            const uint64_t keep =
                expected > delivered_ ? std::min(expected - delivered_, frames) : 0;
            if (data != nullptr) {
                data += (frames - keep) * kFrameBytes;
            }
            frames = keep;
        }
        Frames(data, frames);
    }

    // Fills any stretch of real time that no sound has covered yet.
    void CatchUp() {
        const uint64_t expected = Expected();
        if (delivered_ + behindLimit_ < expected) {
            Frames(nullptr, expected - delivered_);
        }
    }

private:
    uint64_t Expected() const {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
        return static_cast<uint64_t>(us) * rate_ / 1000000;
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
    const uint64_t behindLimit_; // frames
    const uint64_t aheadLimit_;  // frames
    uint64_t delivered_ = 0;     // frames handed to the sink since start_
    uint8_t carry_[kFrameBytes] = {};
    uint32_t carried_ = 0;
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
    const IPulseMonitorRecorder::Deliver deliver = [&pacer](const uint8_t* data, uint32_t bytes) {
        pacer.Sound(data, bytes);
    };
    auto next = Clock::now();
    while (!sink.IsStopped()) {
        if (recorder->Poll(deliver) == IPulseMonitorRecorder::State::Failed) {
            // The stream goes on without new sound.
            return -1;
        }
        pacer.CatchUp();
        next += std::chrono::milliseconds(kPollMs);
        const auto now = Clock::now();
        if (next < now) {
            next = now; // late polls are not repeated to catch up
        }
        std::this_thread::sleep_until(next);
    }
    return 0;
}
