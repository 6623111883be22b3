// A minute of stream through the muxer, fed as the media manager feeds it (per frame, the
// sound due up to the frame's time, then the frame), checked by our TR 101 290 checker.
// The samples are synthetic bytes: the muxer only frames them, so their content does not
// matter here; the time stamps follow the capture clock with its skipped ticks.

#include "Tr101290.h"
#include "encoding/CTSMuxer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kAudioTicks = 1920; // 1024 samples at 48 kHz

struct ClockCase {
    const char* name;
    uint32_t intervalMs; // capture period; 0: no video at all
    uint32_t videoBytes; // per frame (every 2 s an IDR ten times as large)
    uint32_t skipEvery;  // every n-th tick is lost under load (0: none)
    uint32_t stallAtMs;  // the encoder stops for stallMs here (0: never) ...
    uint32_t stallMs;    // ... and then works off the frames queued meanwhile
    bool audio;
};

void PrintTo(const ClockCase& c, std::ostream* os) {
    *os << c.name;
}

class CTSMuxerClock : public ::testing::TestWithParam<ClockCase> {};

MediaBufferPtr Filled(uint32_t n, uint32_t time) {
    auto b = MediaBuffer::Create(n);
    for (uint32_t i = 0; i < n; ++i) {
        b->data[i] = static_cast<uint8_t>(i * 13 + 7);
    }
    b->length = n;
    b->time = time;
    return b;
}

TEST_P(CTSMuxerClock, AMinuteOfStreamPassesThePriorityOneAndTwoChecks) {
    const ClockCase c = GetParam();
    auto out = MediaBuffer::Create(4 << 20);
    CTSMuxer mux;
    mux.output = out.get();
    DeviceProfile profile{};
    ASSERT_TRUE(mux.Init(profile, 1920, 1080));
    tr101290::Checker check;

    const uint32_t minuteMs = 60000;
    const uint32_t stepMs = c.intervalMs != 0 ? c.intervalMs : 21;
    auto audio = Filled(380, kAudioTicks);
    uint32_t audioFrames = 0;
    uint32_t tick = 0;
    std::vector<uint32_t> stalled; // times of frames queued while the encoder stands
    for (uint32_t ms = 0; ms < minuteMs; ms += stepMs, ++tick) {
        if (c.skipEvery != 0 && tick % c.skipEvery == c.skipEvery - 1) {
            continue;
        }
        // The capture clock: a few ms of timer lateness, never early.
        const uint32_t time = (ms + tick % 4) * 90;
        if (c.stallMs != 0 && ms >= c.stallAtMs && ms < c.stallAtMs + c.stallMs) {
            stalled.push_back(time);
            continue;
        }
        stalled.push_back(time);
        for (const uint32_t t : stalled) {
            mux.ResetOutput();
            while (c.audio && audioFrames * kAudioTicks <= t) {
                mux.WriteAudio(*audio);
                ++audioFrames;
            }
            if (c.intervalMs != 0) {
                const bool idr = t % (2000 * 90) < stepMs * 90;
                mux.WriteVideo(*Filled(idr ? 10 * c.videoBytes : c.videoBytes, t));
            }
            check.Feed(out->data.get(), out->length);
        }
        stalled.clear();
    }

    const tr101290::Report& r = check.Result();
    SCOPED_TRACE(r.Text());
    if (std::getenv("OV_TR_REPORT") != nullptr) {
        std::printf("%s: %s\n", c.name, r.Text().c_str());
    }
    EXPECT_EQ(r.syncErrors, 0u);
    EXPECT_EQ(r.patErrors, 0u);
    EXPECT_EQ(r.pmtErrors, 0u);
    EXPECT_EQ(r.crcErrors, 0u);
    EXPECT_EQ(r.ccErrors, 0u);
    EXPECT_EQ(r.pcrDiscontinuity, 0u);
    EXPECT_EQ(r.ptsBeforeClock, 0u);
    EXPECT_LE(r.maxPcrGapMs, 40.0);
    EXPECT_LE(r.maxPatGapMs, 100.0);
    EXPECT_LE(r.maxPmtGapMs, 100.0);
    for (const auto& [pid, gap] : r.maxPtsGapMs) {
        EXPECT_LE(gap, 700.0) << pid;
    }
    // Every time stamp arrives at least the decoder's margin ahead of the clock.
    EXPECT_GE(r.minPtsLeadMs, CTSMuxer::kPcrLead / 90.0 - 0.5);
    // Only the PIDs the PMT names, and the clock on the PCR PID.
    std::set<uint16_t> expected{0, 0x100, CTSMuxer::kPcrPid};
    if (c.intervalMs != 0) {
        expected.insert(CTSMuxer::kVideoPid);
    }
    if (c.audio) {
        expected.insert(CTSMuxer::kAudioPid);
    }
    EXPECT_EQ(r.pids, expected);
    // The clock ran the whole minute.
    EXPECT_GT(r.pcrCount, minuteMs / 40 - 2);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, CTSMuxerClock,
    ::testing::Values(ClockCase{"fps5", 200, 8000, 0, 0, 0, true},
                      ClockCase{"fps30SkippedTicks", 33, 12000, 7, 0, 0, true},
                      ClockCase{"fps30EncoderStalls", 30, 12000, 0, 20000, 1500, true},
                      ClockCase{"placeholderPicture", 33, 300, 0, 0, 0, true},
                      ClockCase{"fps5VideoOnly", 200, 8000, 3, 0, 0, false},
                      ClockCase{"audioOnly", 0, 0, 0, 0, 0, true}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

} // namespace
