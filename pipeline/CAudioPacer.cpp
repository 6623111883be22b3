#include "pipeline/CAudioPacer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {
constexpr uint32_t kFrameBytes = 4;        // one stereo 16-bit sample frame
constexpr uint32_t kMaxPieceFrames = 1024; // the sink takes at most one audio frame per call
} // namespace

int64_t CAudioPacer::SteadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

CAudioPacer::CAudioPacer(IOVAudioSink& sink, uint32_t rate, Clock clock)
    : sink_(sink), rate_(rate), clock_(std::move(clock)), start_(clock_()),
      behind_(rate * 15 / 1000), ahead_(rate / 50) {}

void CAudioPacer::Collect(const uint8_t* data, uint32_t bytes) {
    if (bytes == 0) {
        return; // an empty vector's storage may be null, and memcpy wants a real pointer
    }
    const size_t at = pending_.size();
    pending_.resize(at + bytes);
    if (data != nullptr) {
        std::memcpy(pending_.data() + at, data, bytes);
    } else {
        std::memset(pending_.data() + at, 0, bytes);
    }
}

void CAudioPacer::Settle() {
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
    pending_.erase(pending_.begin(),
                   pending_.begin() + static_cast<ptrdiff_t>(frames * kFrameBytes));
}

int64_t CAudioPacer::Lag() const {
    const int64_t us = std::max<int64_t>(0, clock_() - start_);
    return static_cast<int64_t>(static_cast<uint64_t>(us) * rate_ / 1000000) -
           static_cast<int64_t>(delivered_);
}

void CAudioPacer::Frames(const uint8_t* data, uint64_t frames) {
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
