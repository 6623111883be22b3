// The audio sources against a real PulseAudio server with a null sink (the test bed's
// "vsink", 48 kHz, default). A tone is played into the sink with ffmpeg and must come out
// of the source at the sink's rate, at real-time pace from the first moment.

#include "AudioTestKit.h"
#include "TestEnv.h"
#include "pipeline/CAudioSource.h"
#include "pipeline/CWaveAudioSource.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace audiotest;

TEST(CAudioSource, DeliversTheSinksToneAtTheSinksRate) {
    OV_REQUIRE_PULSE();
    EXPECT_TRUE(CAudioSource::ServerAnswers());
    CAudioSource source;
    DeviceProfile profile = Profile(22050);
    ASSERT_TRUE(source.Init(profile));
    ASSERT_EQ(profile.samplerate, 48000u);

    TonePlayer tone(48000);
    ASSERT_TRUE(tone.Started());
    RecordingSink sink(48000);
    const int32_t result = sink.RunUntil(
        source, [](const std::vector<uint8_t>& pcm, double) { return OneSecondOfTone(pcm, 48000); },
        std::chrono::seconds(20));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(sink.badCalls_, 0u);
    const size_t first = FirstSound(sink.pcm_);
    ASSERT_NE(first, std::string::npos) << "no tone captured";
    // Skip the tone's onset; the rest is a steady 1 kHz sine.
    const auto mono = sink.Mono(first + 4800);
    ASSERT_GE(mono.size(), 48000u);
    EXPECT_GE(ToneBlocks(mono, 1000.0, 48000), 0.8);
}

// The media manager stamps audio by counting frames, so the count must follow wall time
// from the very start, through the idle monitor's late first data.
TEST(CAudioSource, DeliveredSampleCountTracksWallTime) {
    OV_REQUIRE_PULSE();
    CAudioSource source;
    DeviceProfile profile = Profile(48000);
    ASSERT_TRUE(source.Init(profile));
    RecordingSink sink(profile.samplerate);
    sink.RunUntil(
        source, [](const std::vector<uint8_t>&, double elapsed) { return elapsed > 3.0; },
        std::chrono::seconds(10));
    EXPECT_EQ(sink.badCalls_, 0u);
    EXPECT_GE(sink.pcm_.size() / 4, 3u * 48000 - 1024);
    EXPECT_LE(sink.maxBehind_, LiveLagBound(sink.rate_));
    EXPECT_LE(sink.maxAhead_, LiveLagBound(sink.rate_));
    RecordProperty("max_behind_frames", int(sink.maxBehind_));
    RecordProperty("max_ahead_frames", int(sink.maxAhead_));
}

TEST(CAudioSource, RunReturnsSoonAfterTheSinkStops) {
    OV_REQUIRE_PULSE();
    CAudioSource source;
    DeviceProfile profile = Profile(48000);
    ASSERT_TRUE(source.Init(profile));
    RecordingSink sink(profile.samplerate);
    // Stop on the first call: the source must notice within a poll or two.
    sink.RunUntil(
        source, [](const std::vector<uint8_t>&, double) { return true; }, std::chrono::seconds(10));
    EXPECT_LT(sink.returnedAfter_, std::chrono::milliseconds(500));
}

TEST(CAudioSource, NonDefaultSinkRateReachesTheProfile) {
    OV_REQUIRE_PULSE();
    const std::string previous = Shell("pactl get-default-sink");
    const std::string module = Shell("pactl load-module module-null-sink sink_name=ov_sink44 "
                                     "rate=44100 channels=2");
    ASSERT_FALSE(module.empty());
    struct Restore {
        std::string previous, module;
        ~Restore() {
            Shell("pactl set-default-sink " + previous);
            Shell("pactl unload-module " + module);
        }
    } restore{previous, module};
    ASSERT_EQ(Shell("pactl set-default-sink ov_sink44 && pactl get-default-sink"), "ov_sink44");

    CAudioSource source;
    DeviceProfile profile = Profile(48000);
    ASSERT_TRUE(source.Init(profile));
    EXPECT_EQ(profile.samplerate, 44100u);

    TonePlayer tone(44100);
    RecordingSink sink(44100);
    sink.RunUntil(
        source, [](const std::vector<uint8_t>& pcm, double) { return OneSecondOfTone(pcm, 44100); },
        std::chrono::seconds(20));
    const size_t first = FirstSound(sink.pcm_);
    ASSERT_NE(first, std::string::npos) << "no tone captured";
    const auto mono = sink.Mono(first + 4410);
    EXPECT_GE(ToneBlocks(mono, 1000.0, 44100), 0.8);
    EXPECT_LE(sink.maxBehind_, LiveLagBound(sink.rate_));
    EXPECT_LE(sink.maxAhead_, LiveLagBound(sink.rate_));
    RecordProperty("max_behind_frames", int(sink.maxBehind_));
    RecordProperty("max_ahead_frames", int(sink.maxAhead_));
}

// Live streams come and go while others run: recorders whose lives overlap (each started
// while the one before still records, and ended while the next does) each deliver their
// own second of sound at the sink's rate and end when told. Under the thread sanitizer this
// is also the run that shows what libpulse's process-wide free lists look like to it.
TEST(CAudioSource, OverlappingRecordersEachDeliver) {
    OV_REQUIRE_PULSE();
    constexpr int kRecorders = 4;
    struct Run {
        CAudioSource source;
        std::unique_ptr<RecordingSink> sink;
        std::future<int32_t> result;
    };
    std::vector<Run> runs(kRecorders);
    for (int i = 0; i < kRecorders; ++i) {
        Run& r = runs[i];
        DeviceProfile profile = Profile(48000);
        ASSERT_TRUE(r.source.Init(profile)) << i;
        r.sink = std::make_unique<RecordingSink>(profile.samplerate);
        RecordingSink* sink = r.sink.get();
        CAudioSource* source = &r.source;
        // Each records 1.5 s; the next starts 0.7 s later, so two always overlap.
        r.result = std::async(std::launch::async, [sink, source] {
            return sink->RunUntil(
                *source,
                [](const std::vector<uint8_t>& pcm, double) {
                    return pcm.size() >= 48000 * 4 * 3 / 2;
                },
                std::chrono::seconds(20));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    for (int i = 0; i < kRecorders; ++i) {
        ASSERT_EQ(runs[i].result.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << i;
        EXPECT_EQ(runs[i].result.get(), 0) << i;
        EXPECT_EQ(runs[i].sink->badCalls_, 0u) << i;
        EXPECT_GE(runs[i].sink->pcm_.size(), size_t(48000) * 4 * 3 / 2) << i;
        EXPECT_LT(runs[i].sink->returnedAfter_, std::chrono::milliseconds(500)) << i;
    }
}

TEST(CAudioSource, WithoutAServerRunEndsAtOnceAndDeliversNothing) {
    const char* saved = std::getenv("PULSE_SERVER");
    const std::string savedValue = saved != nullptr ? saved : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/orvella-test/native", 1);
    EXPECT_FALSE(CAudioSource::ServerAnswers());
    CAudioSource source;
    DeviceProfile profile = Profile(44100);
    EXPECT_TRUE(source.Init(profile));
    EXPECT_EQ(profile.samplerate, 44100u);
    RecordingSink sink(44100);
    const int32_t result = sink.RunUntil(
        source, [](const std::vector<uint8_t>&, double) { return false; }, std::chrono::seconds(5));
    if (saved != nullptr) {
        setenv("PULSE_SERVER", savedValue.c_str(), 1);
    } else {
        unsetenv("PULSE_SERVER");
    }
    EXPECT_LT(result, 0);
    EXPECT_LT(std::chrono::duration<double>(sink.stopAt_ - sink.start_).count(), 4.0)
        << "Run should have ended by itself";
    EXPECT_TRUE(sink.pcm_.empty());
}

TEST(CWaveAudioSource, RecordsTheToneInPiecesOfAtMost4096Bytes) {
    OV_REQUIRE_PULSE();
    // ALSA's PulseAudio plugin records the default source, the null sink's monitor.
    CWaveAudioSource source("pulse");
    DeviceProfile profile = Profile(48000);
    ASSERT_TRUE(source.Init(profile));
    EXPECT_EQ(profile.samplerate, 44100u);

    TonePlayer tone(48000);
    RecordingSink sink(44100);
    const int32_t result = sink.RunUntil(
        source, [](const std::vector<uint8_t>& pcm, double) { return OneSecondOfTone(pcm, 44100); },
        std::chrono::seconds(20));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(sink.badCalls_, 0u);
    const size_t first = FirstSound(sink.pcm_);
    ASSERT_NE(first, std::string::npos) << "no tone captured";
    const auto mono = sink.Mono(first + 4410);
    EXPECT_GE(ToneBlocks(mono, 1000.0, 44100), 0.8);
    // Whole buffers go out as ten 4096-byte pieces.
    EXPECT_EQ(sink.pcm_.size() % CWaveAudioSource::kRecordBytes, 0u);
}

TEST(CWaveAudioSource, InitFailsOnAMissingDeviceAndStillWritesTheRate) {
    CWaveAudioSource source("orvella_no_such_device");
    DeviceProfile profile = Profile(48000);
    EXPECT_FALSE(source.Init(profile));
    EXPECT_EQ(profile.samplerate, 44100u);
    RecordingSink sink(44100);
    EXPECT_LT(sink.RunUntil(
                  source, [](const std::vector<uint8_t>&, double) { return false; },
                  std::chrono::seconds(5)),
              0);
}
