#include "pipeline/CMediaManager.h"
#include "TestEnv.h"
#include "TestTools.h"
#include "config/CConfig.h"
#include "encoding/CAVCCodec.h"
#include "encoding/CTSMuxer.h"
#include "encoding/TsParse.h"
#include "http/TestSettings.h"
#include "platform/DebugOutput.h"
#include "platform/UserNotice.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A media manager with an output buffer of its own, as a live source holds it.
class Manager : public ::testing::Test {
protected:
    void SetUp() override {
        output = MediaBuffer::Create(std::max<uint32_t>(GetConfig()->screenpixels, 1 << 20));
        manager.output = output.get();
        SetDebugCapture([this](const std::string& text) {
            std::lock_guard lock(mutex);
            texts.push_back(text);
        });
    }
    void TearDown() override {
        manager.Stop();
        SetDebugCapture({});
        GetConfig()->video = true;
        GetConfig()->audio = true;
    }
    bool Said(const std::string& text) {
        std::lock_guard lock(mutex);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    std::string DebugTexts() {
        std::lock_guard lock(mutex);
        std::string all;
        for (const std::string& t : texts) {
            all += "\n  " + t.substr(0, t.find('\n'));
        }
        return all;
    }
    std::vector<uint8_t> Chunk() {
        manager.ProduceChunk();
        return std::vector<uint8_t>(output->data.get(), output->data.get() + output->length);
    }
    // Produces chunks until `done` holds or `seconds` pass.
    bool ProduceUntil(const std::function<bool()>& done, int seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            manager.ProduceChunk();
        }
        return true;
    }

    MediaBufferPtr output;
    CMediaManager manager;
    std::mutex mutex;
    std::vector<std::string> texts;
};

// The settings refuse unknown stream types at load; a name no profile has still gets the
// zero-filled profile, whose video and mux types are 0.
TEST_F(Manager, UnknownProfileFailsInitAndStopIsSafe) {
    for (const char* profile : {"NoSuchProfile", ""}) {
        CMediaManager m;
        m.output = output.get();
        EXPECT_FALSE(m.Init(profile)) << profile;
        m.Stop();
    }
}

TEST_F(Manager, StopWithoutStartIsSafe) {
    OV_REQUIRE_DISPLAY();
    ASSERT_TRUE(manager.Init("Default"));
    manager.Stop();
    manager.Stop();
}

// A capture side that never produces must not hold the owner for ever: the wait for a
// frame gives up after its bound, and a stop request from another thread ends it sooner.
TEST_F(Manager, WaitForAFrameIsBoundedAndEndsOnAStopRequest) {
    OV_REQUIRE_DISPLAY();
    ASSERT_TRUE(manager.Init("Default")); // no Start: no frame will ever come
    auto bounded = std::async(std::launch::async, [&] { manager.ProduceChunk(); });
    ASSERT_EQ(bounded.wait_for(std::chrono::milliseconds(CMediaManager::kFrameWaitMs * 10)),
              std::future_status::ready);
    EXPECT_EQ(output->length, 0u);

    auto stopped = std::async(std::launch::async, [&] {
        const auto start = std::chrono::steady_clock::now();
        manager.ProduceChunk();
        return std::chrono::steady_clock::now() - start;
    });
    manager.RequestStop();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(stopped.get(), std::chrono::milliseconds(CMediaManager::kFrameWaitMs));
}

// A manager built again after a run streams like a new one: its threads start again
// (no stop flag left set) and its pool is made anew, not doubled.
TEST_F(Manager, InitAgainAfterARunStreamsAgain) {
    OV_REQUIRE_DISPLAY();
    OV_REQUIRE_PULSE();
    auto videoWithin = [&](int seconds) {
        bool sawVideo = false;
        return ProduceUntil(
            [&] {
                for (const tsparse::Pes& p : tsparse::Reassemble(std::vector<uint8_t>(
                         output->data.get(), output->data.get() + output->length))) {
                    sawVideo = sawVideo || p.streamId == 0xE0;
                }
                return sawVideo;
            },
            seconds);
    };
    ASSERT_TRUE(manager.Init("Default"));
    const size_t pooled = manager.VideoBuffersHeld();
    manager.Start();
    ASSERT_TRUE(videoWithin(10));
    manager.Stop();
    // The first Init follows a Stop; the second a running manager, without one.
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(manager.Init("Default")) << run;
        EXPECT_EQ(manager.VideoBuffersHeld(), pooled) << run;
        manager.Start();
        EXPECT_TRUE(videoWithin(10)) << run;
    }
}

TEST_F(Manager, FirstFrameIsTakenAtOnceAndAudioRunsAheadByTheSilence) {
    OV_REQUIRE_DISPLAY();
    OV_REQUIRE_PULSE();
    ASSERT_TRUE(manager.Init("Default"));
    ASSERT_TRUE(manager.AudioReady());
    manager.Start();
    const std::vector<tsparse::Pes> pes = tsparse::Reassemble(Chunk());
    const DeviceProfile profile = GetConfig()->GetDeviceProfile("Default", 0);
    int video = 0;
    int audio = 0;
    for (const tsparse::Pes& p : pes) {
        if (p.streamId == 0xE0) {
            ++video;
            // Taken at Start, not one timer period later (stamped as late as the sound's
            // lead, and written the clock's lead later still).
            EXPECT_LT(p.pts - CTSMuxer::kPcrLead - manager.AudioLead(), profile.interval * 90);
        } else {
            ++audio;
        }
    }
    EXPECT_EQ(video, 1);
    // The silence queued ahead of the sound: the first frame at time 0 takes one along.
    EXPECT_GE(audio, 1);
}

TEST_F(Manager, AccumulatorTakesAnyAmountWithoutLoss) {
    OV_REQUIRE_DISPLAY();
    OV_REQUIRE_PULSE();
    ASSERT_TRUE(manager.Init("Default"));
    ASSERT_TRUE(manager.AudioReady());
    int32_t stop = -1;
    // More than the accumulator holds (one second of samples in bytes) in one call.
    manager.OnAudioData(nullptr, 100000, &stop, 0);
    EXPECT_EQ(stop, 0);
    EXPECT_EQ(manager.AudioFramesQueued(), 100000u / 4096);
    // 1696 bytes were left over; 2400 more complete one frame.
    manager.OnAudioData(nullptr, 2400, &stop, 0);
    EXPECT_EQ(manager.AudioFramesQueued(), 100000u / 4096 + 1);
}

TEST_F(Manager, FullAudioQueueDropsTheNewFrameAndMovesTheVideoClockBack) {
    OV_REQUIRE_DISPLAY();
    OV_REQUIRE_PULSE();
    ASSERT_TRUE(manager.Init("Default"));
    ASSERT_TRUE(manager.AudioReady());
    const uint32_t capacity = manager.AudioQueueLimit();
    std::vector<uint8_t> pcm(4096, 0);
    int32_t stop = 0;
    for (uint32_t i = 0; i < capacity; ++i) {
        manager.OnAudioData(pcm.data(), 4096, &stop, 0);
    }
    EXPECT_EQ(manager.Drift(), 0);
    manager.OnAudioData(pcm.data(), 4096, &stop, 0);
    EXPECT_TRUE(Said("Dropping Audio Frame\n"));
    EXPECT_EQ(manager.AudioFramesQueued(), capacity);
    EXPECT_EQ(manager.Drift(), -static_cast<int32_t>(manager.AudioCodec()->GetFrameDuration()));
}

// The pictures of a transport stream as ffprobe sees them: "key_frame,width,height" lines.
std::vector<std::string> ProbePictures(const std::vector<uint8_t>& ts) {
    char tmpl[] = "/tmp/ovmanager.XXXXXX";
    const std::string folder = mkdtemp(tmpl);
    const std::string file = folder + "/stream.ts";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(ts.data()), static_cast<std::streamsize>(ts.size()));
    std::istringstream lines(testtools::Shell(
        "ffprobe -v error -select_streams v -show_entries frame=key_frame,width,height -of "
        "csv=p=0 '" +
        file + "'"));
    std::vector<std::string> pictures;
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && line.back() == ',') {
            line.pop_back(); // side data (x264's SEI) adds empty fields
        }
        if (!line.empty()) {
            pictures.push_back(line);
        }
    }
    const std::string warnings =
        testtools::Shell("ffmpeg -v warning -i '" + file + "' -f null - 2>&1");
    if (!warnings.empty()) {
        pictures.push_back("warning: " + warnings);
    }
    std::filesystem::remove_all(folder);
    return pictures;
}

TEST_F(Manager, VideoOffSendsThePlaceholderWithFreshTimes) {
    OV_REQUIRE_DISPLAY();
    OV_REQUIRE_PULSE();
    GetConfig()->video = false;
    ASSERT_TRUE(manager.Init("Default"));
    manager.Start();
    std::vector<uint8_t> ts;
    std::vector<uint32_t> times;
    for (int i = 0; i < 4; ++i) {
        const std::vector<uint8_t> chunk = Chunk();
        ts.insert(ts.end(), chunk.begin(), chunk.end());
        for (const tsparse::Pes& p : tsparse::Reassemble(chunk)) {
            if (p.streamId == 0xE0) {
                times.push_back(p.pts);
            }
        }
    }
    ASSERT_EQ(times.size(), 4u);
    EXPECT_LT(times.front(), times.back());
    // The placeholder, coded at the stream's own picture size, a key frame first.
    const std::string size = std::to_string(manager.VideoCodec()->PictureWidth()) + "," +
                             std::to_string(manager.VideoCodec()->PictureHeight());
    const std::vector<std::string> pictures = ProbePictures(ts);
    ASSERT_EQ(pictures.size(), 4u) << ::testing::PrintToString(pictures);
    EXPECT_EQ(pictures[0], "1," + size);
    for (size_t i = 1; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i], "0," + size);
    }
}

// A stream at a size other than 1080p (a portion of the screen) starts on the placeholder (a
// device not yet let watch), then shows the screen, and may then be given a selection of
// another size and shape: every picture has the stream's first size, and the whole stream
// decodes without a word from ffmpeg.
TEST_F(Manager, AStreamKeepsOnePictureSizeFromThePlaceholderOn) {
    OV_REQUIRE_DISPLAY();
    OV_REQUIRE_PULSE();
    struct Case {
        const char* name;
        Rect later; // empty: no change
    };
    CConfig* config = GetConfig();
    const bool full = config->full;
    const Rect selection = config->GetSelectRect();
    for (const Case& c : {Case{"placeholder, then the screen", Rect{}},
                          Case{"then another selection", Rect{0, 0, 1280, 720}}}) {
        config->SetSelectRect(0, 0, 640, 480);
        config->full = false;
        CMediaManager m;
        m.output = output.get();
        std::atomic<bool> hold{true};
        m.withheld = [&] { return hold.load(); };
        ASSERT_TRUE(m.Init("Default")) << c.name;
        m.Start();
        std::vector<uint8_t> ts;
        int pictures = 0;
        // Chunks until `more` pictures more have gone out and `ready` holds.
        const auto produce = [&](int more, const std::function<bool()>& ready) {
            const int target = pictures + more;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (pictures < target || !ready()) {
                if (std::chrono::steady_clock::now() > end) {
                    return false;
                }
                m.ProduceChunk();
                const std::vector<uint8_t> chunk(output->data.get(),
                                                 output->data.get() + output->length);
                ts.insert(ts.end(), chunk.begin(), chunk.end());
                for (const tsparse::Pes& p : tsparse::Reassemble(chunk)) {
                    pictures += p.streamId == 0xE0 ? 1 : 0;
                }
            }
            return true;
        };
        const auto always = [] { return true; };
        bool ran = produce(5, always);
        hold = false;
        ran = ran && produce(5, always);
        if (c.later.Width() != 0) {
            config->SetSelectRect(c.later.left, c.later.top, c.later.right, c.later.bottom);
            config->NotifyChanged();
            ran = ran && produce(1, [&] {
                      return m.ReinitPhase() == 0 &&
                             m.CodecWidth() == static_cast<uint32_t>(c.later.Width());
                  });
            ran = ran && produce(5, always);
        }
        m.Stop();
        ASSERT_TRUE(ran) << c.name << DebugTexts();
        const std::vector<std::string> probed = ProbePictures(ts);
        ASSERT_GE(probed.size(), static_cast<size_t>(pictures) - 1) << c.name;
        for (const std::string& p : probed) {
            EXPECT_EQ(p.substr(p.find(',') + 1), "640,480") << c.name;
        }
    }
    config->full = full;
    config->SetSelectRect(selection.left, selection.top, selection.right, selection.bottom);
}

TEST_F(Manager, EmptyMuxerCarriesTheVideoElementaryStream) {
    OV_REQUIRE_DISPLAY();
    OV_REQUIRE_PULSE();
    ASSERT_TRUE(manager.Init("EmptyMux"));
    manager.Start();
    const std::vector<uint8_t> chunk = Chunk();
    ASSERT_GT(chunk.size(), 6u);
    // An H.264 access unit in Annex B form, opened by its delimiter (NAL type 9).
    const bool startCode = (chunk[0] == 0 && chunk[1] == 0 && chunk[2] == 1) ||
                           (chunk[0] == 0 && chunk[1] == 0 && chunk[2] == 0 && chunk[3] == 1);
    EXPECT_TRUE(startCode);
    EXPECT_NE(chunk[0], 0x47);
}

TEST_F(Manager, PassThroughWithVideoOffCarriesSoundOnly) {
    OV_REQUIRE_DISPLAY();
    OV_REQUIRE_PULSE();
    GetConfig()->video = false;
    ASSERT_TRUE(manager.Init("PassThrough"));
    manager.Start();
    int video = 0;
    int audio = 0;
    ASSERT_TRUE(ProduceUntil(
        [&] {
            for (const tsparse::Pes& p : tsparse::Reassemble(std::vector<uint8_t>(
                     output->data.get(), output->data.get() + output->length))) {
                (p.streamId == 0xE0 ? video : audio)++;
            }
            return audio >= 5;
        },
        10));
    EXPECT_EQ(video, 0);
}

TEST_F(Manager, SettingsChangeRunsBothPhasesAndPassesTheNewCeiling) {
    OV_REQUIRE_DISPLAY();
    OV_REQUIRE_PULSE();
    // A 100 Mbit/s link, so that the share sets the ceiling between the target and the
    // profile's high rate: 7 % before, 5 % after.
    CConfig* config = GetConfig();
    const uint32_t percent = config->netpercent;
    const uint32_t speed = config->netspeed;
    config->netspeed = 100000000;
    config->netpercent = 7;
    ASSERT_TRUE(manager.Init("Default"));
    manager.Start();
    Chunk();
    config->netpercent = 5;
    const DeviceProfile after = config->GetDeviceProfile("Default", 1);
    config->NotifyChanged();
    EXPECT_NE(manager.ReinitPhase(), 0); // 2, or 1 once the capture side has run
    const bool settled = ProduceUntil([&] { return manager.ReinitPhase() == 0; }, 5);
    config->netpercent = percent;
    config->netspeed = speed;
    ASSERT_TRUE(settled);
    EXPECT_EQ(after.maxbitrate, 5000000u);
    EXPECT_EQ(static_cast<CAVCCodec*>(manager.VideoCodec())->MaxRate(), after.maxbitrate);
    // Neither the frame size, the interval, the target nor the rate changed: nothing was
    // flushed or rebuilt.
    EXPECT_FALSE(Said("Flushing\n"));
    EXPECT_FALSE(Said("Reinitialize coding\n"));
}

TEST_F(Manager, SelectionChangeReinitialisesCaptureAndCoding) {
    OV_REQUIRE_DISPLAY();
    OV_REQUIRE_PULSE();
    CConfig* config = GetConfig();
    const bool full = config->full;
    const Rect selection = config->GetSelectRect();
    ASSERT_TRUE(manager.Init("Default"));
    manager.Start();
    Chunk();
    config->SetSelectRect(0, 0, 640, 480);
    config->full = false;
    config->NotifyChanged();
    const bool done =
        ProduceUntil([&] { return manager.CodecWidth() == 640 && manager.ReinitPhase() == 0; }, 10);
    config->full = full;
    config->SetSelectRect(selection.left, selection.top, selection.right, selection.bottom);
    ASSERT_TRUE(done);
    EXPECT_TRUE(Said("Reinitialize capturing 640 480\n"));
    EXPECT_TRUE(Said("Flushing\n"));
    EXPECT_TRUE(Said("Reinitialize coding\n"));
    EXPECT_EQ(manager.CodecHeight(), 480u);
    // The frames from now on have the new size; the stream's picture keeps its own.
    bool sawVideo = false;
    ASSERT_TRUE(ProduceUntil(
        [&] {
            for (const tsparse::Pes& p : tsparse::Reassemble(std::vector<uint8_t>(
                     output->data.get(), output->data.get() + output->length))) {
                sawVideo = sawVideo || p.streamId == 0xE0;
            }
            return sawVideo;
        },
        5));
}

// A change that arrives while the capture side is being re-initialised for an earlier one
// (after it read the settings) is applied too, not taken as done.
TEST_F(Manager, AChangeDuringAReinitialisationIsNotLost) {
    OV_REQUIRE_DISPLAY();
    OV_REQUIRE_PULSE();
    CConfig* config = GetConfig();
    const bool full = config->full;
    const Rect selection = config->GetSelectRect();
    ASSERT_TRUE(manager.Init("Default"));
    manager.Start();
    Chunk();
    std::atomic<bool> changedAgain{false};
    // The capture side says what it read, then applies it: the second change comes then.
    SetDebugCapture([&](const std::string& text) {
        {
            std::lock_guard lock(mutex);
            texts.push_back(text);
        }
        if (text == "Reinitialize capturing 640 480\n" && !changedAgain.exchange(true)) {
            config->SetSelectRect(0, 0, 320, 240);
            manager.OnConfigChanged();
        }
    });
    config->SetSelectRect(0, 0, 640, 480);
    config->full = false;
    config->NotifyChanged();
    const bool first = ProduceUntil([&] { return changedAgain.load(); }, 10);
    const bool settled = first && ProduceUntil(
                                      [&] {
                                          return Said("Reinitialize capturing 320 240\n") &&
                                                 manager.CodecWidth() == 320 &&
                                                 manager.ReinitPhase() == 0;
                                      },
                                      10);
    SetDebugCapture({});
    config->full = full;
    config->SetSelectRect(selection.left, selection.top, selection.right, selection.bottom);
    ASSERT_TRUE(first);
    // Both sides at the second size: the capture side re-initialised for it as well.
    EXPECT_TRUE(settled) << "codec " << manager.CodecWidth() << "x" << manager.CodecHeight()
                         << ", phase " << manager.ReinitPhase() << DebugTexts();
    EXPECT_EQ(manager.CodecHeight(), 240u);
}

// With no sound server to reach (and so no sound), the picture still streams, with a silent
// sound track, and the person at the screen is told once.
TEST(ManagerWithoutSound, ThePictureStreamsWithASilentTrackAndTheUserIsToldOnce) {
    OV_REQUIRE_DISPLAY();
    const char* old = std::getenv("PULSE_SERVER");
    const std::string kept = old != nullptr ? old : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/orvella-no-sound", 1);
    std::mutex mutex;
    std::vector<std::string> notices;
    SetUserNoticeListener([&](const std::string& text) {
        std::lock_guard lock(mutex);
        notices.push_back(text);
    });
    bool sawVideo = false;
    bool sawAudio = false;
    for (int run = 0; run < 2; ++run) { // two streams, one after the other
        MediaBufferPtr output = MediaBuffer::Create(1 << 22);
        CMediaManager manager;
        manager.output = output.get();
        ASSERT_TRUE(manager.Init("Default"));
        manager.Start();
        sawVideo = sawAudio = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(sawVideo && sawAudio) && std::chrono::steady_clock::now() < end) {
            manager.ProduceChunk();
            for (const tsparse::Pes& p : tsparse::Reassemble(std::vector<uint8_t>(
                     output->data.get(), output->data.get() + output->length))) {
                sawVideo = sawVideo || p.streamId == 0xE0;
                sawAudio = sawAudio || p.streamId == 0xC0;
            }
        }
        manager.Stop();
        if (!sawVideo || !sawAudio) {
            break;
        }
    }
    SetUserNoticeListener({});
    if (old != nullptr) {
        setenv("PULSE_SERVER", kept.c_str(), 1);
    } else {
        unsetenv("PULSE_SERVER");
    }
    EXPECT_TRUE(sawVideo);
    EXPECT_TRUE(sawAudio) << "a silent sound track";
    std::lock_guard lock(mutex);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("sound"), std::string::npos) << notices[0];
}

TEST_F(Manager, GovernorLowersAndRaisesTheLevelWithTheLoad) {
    OV_REQUIRE_DISPLAY();
    OV_REQUIRE_PULSE();
    std::atomic<uint32_t> load{100};
    manager.cpuLoadSource = [&] { return load.load(); };
    ASSERT_TRUE(manager.Init("Default"));
    manager.Start();
    // Six busy samples, two a second.
    ASSERT_TRUE(ProduceUntil([&] { return manager.Level() == 2; }, 10));
    EXPECT_TRUE(Said("DECREASING PERFORMANCE\n\n"));
    load = 0;
    // Twelve calm samples win the level back.
    ASSERT_TRUE(ProduceUntil([&] { return manager.Level() == 1; }, 20));
    EXPECT_TRUE(Said("INCREASING PERFORMANCE\n\n"));
}

} // namespace
