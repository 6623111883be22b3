// The pacing of captured sound against an injected clock: whatever the server does, after
// every poll the delivered frame count lies within one audio frame (1024) of the clock.

#include "pipeline/CAudioPacer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kRate = 48000;
constexpr int64_t kPollUs = 10000;
// By then (2.5 s) every script has started and the start-up corrections are done.
constexpr int kSettledPoll = 250;

// Counts and checks what the pacer hands on; each frame of real sound is its own running
// number (32 bits across both channels), so order and cuts can be seen.
struct CheckingSink : IOVAudioSink {
    uint64_t frames = 0;
    size_t badCalls = 0;
    std::vector<uint32_t> numbers; // frame numbers of real sound in delivery order
    void OnAudioData(const uint8_t* data, uint32_t bytes, int32_t* stop, int32_t) override {
        *stop = 0;
        badCalls += bytes == 0 || bytes % 4 != 0 || bytes > 4096;
        frames += bytes / 4;
        for (uint32_t i = 0; data != nullptr && i < bytes / 4; ++i) {
            uint32_t v;
            std::memcpy(&v, data + 4 * i, 4);
            numbers.push_back(v);
        }
    }
    bool IsStopped() override { return false; }
};

// A scripted server: how many frames arrive before poll k (k counts from 0).
using Script = std::function<uint32_t(int poll)>;

struct Outcome {
    int64_t worstBehind = 0;
    int64_t worstAhead = 0;
    uint64_t filled = 0;
    uint64_t cut = 0;
    uint64_t filledLate = 0; // silence added after kSettledPoll
    uint64_t cutLate = 0;
    CheckingSink sink;
};

Outcome Play(const Script& script, int polls, uint32_t splitBytes = 0) {
    Outcome r;
    int64_t now = 1'000'000;
    CAudioPacer pacer(r.sink, kRate, [&now] { return now; });
    uint32_t number = 0;
    uint64_t filledAt1s = 0, cutAt1s = 0;
    std::vector<uint8_t> piece;
    for (int k = 0; k < polls; ++k) {
        now += kPollUs;
        const uint32_t frames = script(k);
        piece.resize(frames * 4);
        for (uint32_t i = 0; i < frames; ++i) {
            std::memcpy(piece.data() + 4 * i, &number, 4);
            ++number;
        }
        // The server may hand over pieces that split a frame.
        uint32_t at = 0;
        while (splitBytes > 0 && at + splitBytes < piece.size()) {
            pacer.Collect(piece.data() + at, splitBytes);
            at += splitBytes;
        }
        pacer.Collect(piece.data() + at, static_cast<uint32_t>(piece.size() - at));
        pacer.Settle();
        const int64_t lag = pacer.Lag();
        r.worstBehind = std::max(r.worstBehind, lag);
        r.worstAhead = std::max(r.worstAhead, -lag);
        if (k == kSettledPoll) {
            filledAt1s = pacer.Filled();
            cutAt1s = pacer.Cut();
        }
    }
    r.filled = pacer.Filled();
    r.cut = pacer.Cut();
    r.filledLate = r.filled - filledAt1s;
    r.cutLate = r.cut - cutAt1s;
    return r;
}

struct Case {
    const char* name;
    Script script;
    bool correctionsAfterStart; // whether the script forces fills or cuts later on
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class CAudioPacerScripts : public ::testing::TestWithParam<Case> {};

TEST_P(CAudioPacerScripts, CountStaysWithinOneAudioFrameOfTheClock) {
    const Case& c = GetParam();
    Outcome r = Play(c.script, 600); // 6 s
    EXPECT_LE(r.worstBehind, 1024);
    EXPECT_LE(r.worstAhead, 1024);
    EXPECT_EQ(r.sink.badCalls, 0u);
    EXPECT_NEAR(double(r.sink.frames), 6.0 * kRate, 1024.0);
    if (c.correctionsAfterStart) {
        EXPECT_GT(r.filledLate + r.cutLate, 0u) << "the script should have forced a correction";
    } else {
        EXPECT_EQ(r.filledLate, 0u) << "jitter alone must not put silence into the sound";
        EXPECT_EQ(r.cutLate, 0u) << "jitter alone must not cut the sound";
    }
    // Real sound keeps its order; cuts only skip ahead.
    for (size_t i = 1; i < r.sink.numbers.size(); ++i) {
        ASSERT_GT(r.sink.numbers[i], r.sink.numbers[i - 1]) << i;
    }
}

constexpr uint32_t kFragment = kRate / 100; // 10 ms

INSTANTIATE_TEST_SUITE_P(
    Servers, CAudioPacerScripts,
    ::testing::Values(
        // An idle monitor: nothing for 1.5 s, then steady 10 ms fragments.
        Case{"LateStart", [](int k) { return k < 150 ? 0u : kFragment; }, false},
        // Fragments come two at a time, or one early and one late.
        Case{"Jitter", [](int k) { return k < 150 ? 0u : (k % 2 == 0 ? 2 * kFragment : 0u); },
             false},
        Case{"UnevenJitter",
             [](int k) {
                 static const uint32_t pattern[] = {1, 0, 2, 1, 1, 0, 0, 3, 1, 1};
                 return k < 20 ? 0u : pattern[k % 10] * kFragment;
             },
             false},
        // A 300 ms stall in the middle, then the whole backlog at once.
        Case{"StallThenBacklog",
             [](int k) {
                 if (k >= 300 && k < 330) {
                     return 0u;
                 }
                 return k == 330 ? 31 * kFragment : kFragment;
             },
             true},
        // A 300 ms gap the server never makes up.
        Case{"LostSpan", [](int k) { return k >= 300 && k < 330 ? 0u : kFragment; }, true},
        // Server clocks 1 % fast and 1 % slow.
        Case{"FastServer", [](int k) { return kFragment + (k % 10 == 0 ? kFragment / 10 : 0u); },
             true},
        Case{"SlowServer", [](int k) { return k % 100 == 0 ? 0u : kFragment; }, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(CAudioPacer, FramesSplitAcrossPiecesAreJoined) {
    Outcome r =
        Play([](int) { return kFragment; }, 300, 6); // 6-byte pieces split every other frame
    EXPECT_EQ(r.sink.badCalls, 0u);
    for (size_t i = 1; i < r.sink.numbers.size(); ++i) {
        ASSERT_EQ(r.sink.numbers[i], r.sink.numbers[i - 1] + 1) << i;
    }
}

TEST(CAudioPacer, ANewStreamIsSilenceUntilTheServerDelivers) {
    CheckingSink sink;
    int64_t now = 0;
    CAudioPacer pacer(sink, kRate, [&now] { return now; });
    now += 100'000; // 100 ms without data
    pacer.Settle();
    EXPECT_EQ(sink.frames, 4800u);
    EXPECT_TRUE(sink.numbers.empty());
    EXPECT_EQ(pacer.Filled(), 4800u);
    EXPECT_EQ(sink.badCalls, 0u);
}

} // namespace
