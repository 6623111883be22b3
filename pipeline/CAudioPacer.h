#pragma once

#include "pipeline/IOVAudioSink.h"

#include <cstdint>
#include <functional>
#include <vector>

// Hands captured sound to a sink at real-time pace. The media manager stamps audio by
// counting frames, so the count delivered must follow the wall clock: stretches the server
// did not cover (an idle monitor starts 1-2 s late; holes; stalls) are filled with silence,
// and sound that arrives when the count is already ahead of the clock is cut back to it.
//
// Each poll's sound is settled as a whole. The lag (clock frames minus delivered frames) may
// wander from 15 ms behind to 20 ms ahead without a correction, which absorbs the server's
// delivery jitter (about 15 ms peak to peak measured under load with 10 ms fragments); a
// correction brings it back to zero. Silence goes before the new sound, so after every poll
// the lag lies within the band, inside one 1024-sample audio frame.
//
// Pure: the clock is injected, nothing here blocks. Used on the capture thread only.
class CAudioPacer {
public:
    // Microseconds of a monotonic clock.
    using Clock = std::function<int64_t()>;
    static int64_t SteadyMicros();

    // Frames of 4 bytes (16-bit stereo) at `rate`; time starts now.
    CAudioPacer(IOVAudioSink& sink, uint32_t rate, Clock clock = SteadyMicros);

    // Sound from the server in capture order (null: a hole, silence), any length.
    void Collect(const uint8_t* data, uint32_t bytes);
    // Delivers what was collected since the last call, corrected to the clock, in calls of
    // at most 1024 frames.
    void Settle();

    uint64_t Delivered() const { return delivered_; }
    uint64_t Filled() const { return filled_; }
    uint64_t Cut() const { return cut_; }
    // Clock frames minus delivered frames, now.
    int64_t Lag() const;

private:
    void Frames(const uint8_t* data, uint64_t frames);

    IOVAudioSink& sink_;
    const uint32_t rate_;
    const Clock clock_;
    const int64_t start_;    // microseconds
    const int64_t behind_;   // frames the delivery may lag the clock before silence is added
    const int64_t ahead_;    // frames it may lead the clock before sound is cut
    uint64_t delivered_ = 0; // frames handed to the sink since start_
    uint64_t filled_ = 0;    // of those, silence for stretches the server did not cover
    uint64_t cut_ = 0;       // frames of sound dropped because the count ran ahead
    std::vector<uint8_t> pending_;
};
