/*
 * Exercises CConfig, which loads the program's XML settings file and derives capture size, frame
 * rate and bit-rate limits from the machine. It also hands out per-renderer device profiles and
 * notifies named listeners. FileParts assembles a complete file from replaceable attribute
 * strings. ConfigTest writes that file into a temporary folder and builds a CConfig around a
 * FakeMachine whose desktop, processor speed, interface table and clock the tests set. Load must
 * succeed before derived values are read, and Save refuses after a failed Load. The last tests
 * drive the listener registry from several threads.
 */
#include "config/CConfig.h"
#include "FakeMachine.h"
#include "TempDir.h"
#include "config/ConfigFile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// A complete settings file; `extra` lands inside the root, `display`/`stream`/`device`
// replace the attributes of those elements.
struct FileParts {
    std::string app = R"(showoptions="0" startup="0" aero="0")";
    // aspectratiomode="-1" here is the form the save test expects 16:9 to be written back in.
    std::string display =
        R"(full="1" scalewidth="8" scaleheight="4" aspectratiomode="-1" scale="0" tv="0" layered="0")";
    std::string stream = R"(video="1" audio="1" f="400" g="3" net="0" cpu1="85" cpu2="90")";
    std::string server = R"(port="8213" scaninterval="60000" scannetwork="0" versionurl="")";
    std::string types = R"(<Type ext="mp4" mime="video/mp4"/>)";
    std::string devices = R"(
  <Device name="Default">
    <source interval="1" queuesize="2" sidebar="3" topbar="4"/>
    <video type="1" bitrate="4000000" highbitrate="20000000" lowbitrate="1000000" iptvbitrate="5000000"/>
    <audio type="7" bitrate="128000" samplerate="48000" samplesize="16"/>
    <mux type="1"/>
    <http agent="Default" mime="video/vnd.dlna.mpeg-tts"/>
  </Device>
  <Device name="Slow">
    <source interval="1" queuesize="2" sidebar="3" topbar="4"/>
    <video type="1" bitrate="2000000" highbitrate="8000000" lowbitrate="1000000" iptvbitrate="3000000"/>
    <audio type="1" bitrate="96000" samplerate="44100" samplesize="16"/>
    <mux type="1"/>
    <http agent="SlowTV/1.0" mime="video/mpeg"/>
  </Device>)";

    std::string Text() const {
        return "<?xml version=\"1.0\"?>\n<!-- kept -->\n<Settings>\n  <App " + app +
               "/>\n  <Display " + display + "/>\n  <Stream " + stream + "/>\n  <Server " + server +
               ">" + types + "</Server>\n" + devices + "\n</Settings>\n";
    }
};

// Make writes the file from the parts, then builds the config; MakeWithoutFile builds one over
// whatever is on disk. The FakeMachine is copied in, and the slow-link test reads its counter and
// clock through pointers the copy shares.
class ConfigTest : public ::testing::Test {
protected:
    std::unique_ptr<CConfig> Make(const FileParts& parts, FakeMachine machine = {}) {
        dir.Write("app/OVConfig.ovx", parts.Text());
        return MakeWithoutFile(machine);
    }
    std::unique_ptr<CConfig> MakeWithoutFile(FakeMachine machine = {}) {
        auto m = std::make_unique<FakeMachine>(machine);
        return std::make_unique<CConfig>(std::move(m), dir.Path() + "app/", dir.Path() + "common/",
                                         dir.Path() + "autostart/",
                                         "/opt/Orvella Apps/bin/orvella");
    }
    TempDir dir;
};

// 1366 is rounded up to 1376, the next multiple of 16; 768 already is one. screenpixels is
// expected to be the desktop's own area, 1366 × 768 = 1,049,088, not the rounded rectangle's.
TEST_F(ConfigTest, ScreenIsRoundedUpToMacroblocks) {
    FakeMachine m;
    m.desktop = {1366, 768};
    auto cfg = Make({}, m);
    ASSERT_TRUE(cfg->Load()) << cfg->LoadError();
    EXPECT_EQ(cfg->GetScreenRect(), (Rect{0, 0, 1376, 768}));
    EXPECT_EQ(cfg->screenpixels, 1049088u);
}

// With the FakeMachine's default speed, cpukhz reads 4,000,000. Levels 0 and 1 give 10 frames per
// second, and levels 2 and above give 5.
TEST_F(ConfigTest, FrameRateBudgetFollowsProcessorAreaAndLevel) {
    FakeMachine m;
    m.desktop = {1280, 720};
    auto cfg = Make({}, m);
    ASSERT_TRUE(cfg->Load()) << cfg->LoadError();
    EXPECT_EQ(cfg->cpukhz, 4'000'000u);
    struct Case {
        uint16_t level;
        uint32_t framerate;
    } cases[] = {{0, 10}, {1, 10}, {2, 5}, {5, 5}};
    for (const Case& c : cases) {
        cfg->ComputeFrameRate(c.level);
        EXPECT_EQ(cfg->framerate, c.framerate) << "level " << c.level;
    }
    // No processor speed: the budget falls to its floor; an empty selection likewise.
    m.mhz = 0;
    auto slow = Make({}, m);
    ASSERT_TRUE(slow->Load());
    EXPECT_EQ(slow->framerate, 5u);
    cfg->full = false;
    cfg->ComputeFrameRate(0);
    EXPECT_EQ(cfg->framerate, 5u);
}

// With full off and layered on, fps is 1000 divided by interval, truncated (1000 / 30 = 33, 1000 /
// 140 = 7). Outside video-optimized mode gop is fps times g="3" (99 and 21); that mode instead
// sets a queue of 150 and a gop of 16. Each case also expects audio type 1 instead of the file's
// 7, sidebar 0 instead of 3, and layered off whenever tv is on.
TEST_F(ConfigTest, ProfileTimingDerivesFromFrameRate) {
    struct Case {
        const char* name;
        bool tv;
        uint32_t mhz;
        uint32_t queuesize, interval, fps, gop;
    } cases[] = {
        {"video-optimized", true, 2000, 150, 30, 33, 16},
        {"fast machine, g 3", false, 100000, 30, 30, 33, 99},
        {"seven frames", false, 2000 * 7 / 10 + 30, 7, 140, 7, 21},
    };
    for (const Case& c : cases) {
        FileParts parts;
        parts.display =
            std::string(
                R"(full="0" scalewidth="0" scaleheight="0" aspectratiomode="2" scale="0" tv=")") +
            (c.tv ? "1" : "0") + R"(" layered="1")";
        FakeMachine m;
        m.desktop = {1280, 720};
        m.mhz = c.mhz;
        auto cfg = Make(parts, m);
        ASSERT_TRUE(cfg->Load()) << cfg->LoadError();
        cfg->SetSelectRect(0, 0, 1280, 720);
        DeviceProfile p = cfg->GetDeviceProfile("Default", 0);
        EXPECT_EQ(p.queuesize, c.queuesize) << c.name;
        EXPECT_EQ(p.interval, c.interval) << c.name;
        EXPECT_EQ(p.fps, c.fps) << c.name;
        EXPECT_EQ(p.gop, c.gop) << c.name;
        EXPECT_EQ(p.audiotype, 1) << c.name;
        EXPECT_EQ(p.layered, c.tv ? 0u : 1u) << c.name;
        EXPECT_EQ(p.sidebar, 0u) << c.name;
    }
}

// The ceiling is netpercent (12 by default) of the link speed, capped by the profile's
// highbitrate, and the target is the profile's bitrate held under that ceiling. For example, 100
// Mbit × 12% is 12,000,000, and 1 Gbit gives 120,000,000, cut to Default's 20,000,000. No table
// falls back to 50,000,000 and so 6,000,000. A down, idle or loopback interface is not measured; a
// wireless one is.
TEST_F(ConfigTest, BitRateCeilingFollowsNetwork) {
    struct Case {
        const char* name;
        std::optional<std::vector<NetInterface>> interfaces;
        uint32_t netspeed;
        uint32_t maxbitrate, targetbitrate;
    } cases[] = {
        {"no table", std::nullopt, 50'000'000, 6'000'000, 4'000'000},
        {"100 Mbit",
         std::vector<NetInterface>{{"eth0", kIfTypeEthernet, kIfOperStatusUp, 100'000'000, 5}},
         100'000'000, 12'000'000, 4'000'000},
        {"1 Gbit",
         std::vector<NetInterface>{{"eth0", kIfTypeEthernet, kIfOperStatusUp, 1'000'000'000, 5}},
         1'000'000'000, 20'000'000, 4'000'000},
        {"wireless counts, down/idle/loopback do not",
         std::vector<NetInterface>{{"wlan0", kIfTypeWireless, kIfOperStatusUp, 300'000'000, 1},
                                   {"eth0", kIfTypeEthernet, 2, 1'000'000'000, 5},
                                   {"eth1", kIfTypeEthernet, kIfOperStatusUp, 1'000'000'000, 0},
                                   {"lo", kIfTypeLoopback, kIfOperStatusUp, 10'000'000'000ull, 9}},
         300'000'000, 20'000'000, 4'000'000},
        {"slow link caps the target too",
         std::vector<NetInterface>{{"eth0", kIfTypeEthernet, kIfOperStatusUp, 10'000'000, 5}},
         50'000'000, 6'000'000, 4'000'000},
    };
    for (const Case& c : cases) {
        FakeMachine m;
        m.interfaces = c.interfaces;
        auto cfg = Make({}, m);
        ASSERT_TRUE(cfg->Load()) << cfg->LoadError();
        // netspeed is the speed Load settled on; in the 10 Mbit row it is expected to be the same
        // 50,000,000 as with no table.
        EXPECT_EQ(cfg->netspeed, c.netspeed) << c.name;
        EXPECT_EQ(cfg->netpercent, 12u) << c.name;
        DeviceProfile p = cfg->GetDeviceProfile("Default", 0);
        EXPECT_EQ(p.maxbitrate, c.maxbitrate) << c.name;
        EXPECT_EQ(p.targetbitrate, c.targetbitrate) << c.name;
    }
    // A lowered network share lowers the target below the profile's bit rate.
    FakeMachine fast;
    fast.interfaces =
        std::vector<NetInterface>{{"eth0", kIfTypeEthernet, kIfOperStatusUp, 100'000'000, 5}};
    auto cfg = Make({}, fast);
    ASSERT_TRUE(cfg->Load());
    // Slow's highbitrate of 8,000,000 is below 12% of 100 Mbit, so it sets the ceiling. At 2% the
    // ceiling is 2,000,000, equal to Slow's bitrate; at 1% ceiling and target both fall to
    // 1,000,000.
    DeviceProfile slow = cfg->GetDeviceProfile("Slow", 0);
    EXPECT_EQ(slow.maxbitrate, 8'000'000u);
    cfg->netpercent = 2;
    slow = cfg->GetDeviceProfile("Slow", 0);
    EXPECT_EQ(slow.maxbitrate, 2'000'000u);
    EXPECT_EQ(slow.targetbitrate, 2'000'000u);
    cfg->netpercent = 1;
    slow = cfg->GetDeviceProfile("Slow", 0);
    EXPECT_EQ(slow.targetbitrate, 1'000'000u);

    // On a link that measures below 54 Mbit/s every fetch looks again for a faster one,
    // but a share lowered by the streams' rate rule survives it.
    auto unknown = Make({});
    ASSERT_TRUE(unknown->Load());
    EXPECT_EQ(unknown->netspeed, 50'000'000u);
    // 4% of the 50,000,000 fallback is 2,000,000. This fetch re-probes the slow link, but
    // netpercent must stay 4, not return to 12.
    unknown->netpercent = 4;
    EXPECT_EQ(unknown->GetDeviceProfile("Default", 0).maxbitrate, 2'000'000u);
    EXPECT_EQ(unknown->netpercent, 4u);
}

// A slow link (always so on Wi-Fi) is probed again on fetches, but at most every 5 s of
// the machine's clock, not on every fetch of every stream.
TEST_F(ConfigTest, SlowLinkIsProbedAtMostEveryFewSeconds) {
    FakeMachine m;
    m.interfaces =
        std::vector<NetInterface>{{"wlan0", kIfTypeWireless, kIfOperStatusUp, 20'000'000, 5}};
    auto cfg = Make({}, m);
    ASSERT_TRUE(cfg->Load());
    // Reads made during Load are excluded by taking the count here; the 50 fetches that follow, at
    // an unchanged clock, must add none.
    const int afterLoad = *m.tableReads;
    for (int i = 0; i < 50; ++i) {
        cfg->GetDeviceProfile("Default", 0);
    }
    EXPECT_EQ(*m.tableReads, afterLoad);
    *m.nowMs += 4999;
    // 4,999 ms after Load is still inside the 5-second window, so there is no read.
    cfg->GetDeviceProfile("Default", 0);
    EXPECT_EQ(*m.tableReads, afterLoad);
    *m.nowMs += 1;
    // At exactly 5,000 ms the first fetch reads the table once; the second, at the same clock,
    // must not read it again.
    cfg->GetDeviceProfile("Default", 0);
    cfg->GetDeviceProfile("Default", 0);
    EXPECT_EQ(*m.tableReads, afterLoad + 1);
}

// With tv on, levels 0 and 1 target Default's iptvbitrate of 5,000,000, and each level above takes
// one million off, down to 1,000,000 at level 5.
TEST_F(ConfigTest, VideoOptimizedTargetFollowsLevel) {
    FileParts parts;
    parts.display =
        R"(full="0" scalewidth="0" scaleheight="0" aspectratiomode="2" scale="0" tv="1" layered="0")";
    auto cfg = Make(parts);
    ASSERT_TRUE(cfg->Load());
    const uint32_t expected[] = {5'000'000, 5'000'000, 4'000'000, 3'000'000, 2'000'000, 1'000'000};
    for (uint16_t level = 0; level <= 5; ++level) {
        EXPECT_EQ(cfg->GetDeviceProfile("Default", level).targetbitrate, expected[level])
            << "level " << level;
    }
}

// Remembered pushed renderers: the newest profile per address, the oldest address dropped
// beyond the bound (a flood of pushes cannot grow it).
TEST_F(ConfigTest, PushedProfilesAreBoundedOldestFirst) {
    auto cfg = Make(FileParts{});
    ASSERT_TRUE(cfg->Load()) << cfg->LoadError();
    cfg->RememberPushedProfile("10.0.0.1", "Kodi");
    cfg->RememberPushedProfile("10.0.0.1", "Xbox One");
    EXPECT_EQ(cfg->GetProfileName("Kodi/20.1", "10.0.0.1"), "Xbox One");
    EXPECT_EQ(cfg->GetProfileName("Kodi/20.1", "10.0.0.2"), "Default");
    for (size_t i = 2; i <= CConfig::kMaxPushedProfiles; ++i) {
        cfg->RememberPushedProfile("10.0.0." + std::to_string(i), "Samsung");
    }
    EXPECT_EQ(cfg->PushedProfile("10.0.0.1"), "Xbox One"); // exactly at the bound
    cfg->RememberPushedProfile("10.0.1.1", "Samsung");
    EXPECT_EQ(cfg->PushedProfile("10.0.0.1"), "");
    EXPECT_EQ(cfg->PushedProfile("10.0.1.1"), "Samsung");
    cfg->ForgetPushedProfiles();
    EXPECT_EQ(cfg->PushedProfile("10.0.1.1"), "");
}

// Exact agents compare case-sensitively, and when two Devices share an agent the later one wins.
// An unknown profile name still yields a profile carrying that name, with zero video and mux
// types. GetExtMime is case-sensitive too, and "MP4" is expected to fall back to video/avi.
TEST_F(ConfigTest, ProfilesAreFoundByExactUserAgent) {
    FileParts parts;
    parts.devices += R"(
  <Device name="Later">
    <source interval="1" queuesize="2" sidebar="3" topbar="4"/>
    <video type="10" bitrate="1000" highbitrate="1000" lowbitrate="1000" iptvbitrate="1000"/>
    <audio type="1" bitrate="96000" samplerate="32000" samplesize="16"/>
    <mux type="4"/>
    <http agent="SlowTV/1.0" mime="video/mpeg"/>
  </Device>)";
    auto cfg = Make(parts);
    ASSERT_TRUE(cfg->Load()) << cfg->LoadError();
    EXPECT_EQ(cfg->GetProfileName("SlowTV/1.0"), "Later"); // the later Device decides
    EXPECT_EQ(cfg->GetProfileName("slowtv/1.0"), "Default");
    EXPECT_EQ(cfg->GetProfileName("Unknown"), "Default");
    DeviceProfile unknown = cfg->GetDeviceProfile("NoSuchProfile", 0);
    EXPECT_STREQ(unknown.name, "NoSuchProfile");
    EXPECT_EQ(unknown.videotype, 0);
    EXPECT_EQ(unknown.muxtype, 0u);
    EXPECT_EQ(cfg->GetExtMime("mp4"), "video/mp4");
    EXPECT_EQ(cfg->GetExtMime("MP4"), "video/avi");
}

// A profile named `name` for the agent `agent`; `http` adds attributes to its <http>.
std::string ProfileFor(const std::string& name, const std::string& agent,
                       const std::string& http = "", const std::string& audio = "") {
    // Bit rates and sample format are fixed. `http` and `audio` are spliced in just before the
    // closing /> of <http> and <audio>, so each must start with a space.
    return R"(
  <Device name=")" +
           name + R"(">
    <source interval="1" queuesize="2" sidebar="3" topbar="4"/>
    <video type="1" bitrate="4000000" highbitrate="8000000" lowbitrate="1000000" iptvbitrate="5000000"/>
    <audio type="1" bitrate="128000" samplerate="48000" samplesize="16")" +
           audio + R"(/>
    <mux type="1"/>
    <http agent=")" +
           agent + R"(" mime="video/mpeg")" + http + R"(/>
  </Device>)";
}

// A pattern wrapped in stars matches any agent containing the text between them. An exact agent is
// tried first, then the matching pattern with the longest inner text, then Default.
TEST_F(ConfigTest, ContainingPatternsComeAfterExactAgents) {
    FileParts parts;
    parts.devices += ProfileFor("Gst", "*GStreamer*") +
                     ProfileFor("GstSoup", "*GStreamer souphttpsrc*") +
                     ProfileFor("Exact", "GStreamer souphttpsrc 1.0 libsoup/3.2.2") +
                     ProfileFor("Star", "*") + ProfileFor("Stars", "**");
    auto cfg = Make(parts);
    ASSERT_TRUE(cfg->Load()) << cfg->LoadError();
    const std::pair<const char*, const char*> rows[] = {
        // An exact agent wins over every pattern it also matches.
        {"GStreamer souphttpsrc 1.0 libsoup/3.2.2", "Exact"},
        // The longest contained text decides among patterns.
        {"GStreamer souphttpsrc 1.22.0 libsoup/3.2.2", "GstSoup"},
        {"gmediarender 0.1 GStreamer/1.22", "Gst"},
        {"SlowTV/1.0", "Slow"},
        // Case counts, as for exact agents; "*" and "**" contain nothing and match nothing.
        {"gstreamer souphttpsrc", "Default"},
        {"Some TV", "Default"},
        {"", "Default"},
    };
    for (const auto& [agent, profile] : rows) {
        EXPECT_EQ(cfg->GetProfileName(agent), profile) << agent;
    }
    EXPECT_EQ(cfg->GetProfileName("*GStreamer*"), "Gst") << "a pattern is also its own exact agent";
}

// Only auto, fixed and none are accepted, case-sensitively, and a missing attribute means auto. A
// profile name that does not exist is expected to report fixed, unlike Default's auto.
TEST_F(ConfigTest, LiveLengthFormIsReadAndChecked) {
    struct Row {
        const char* attribute; // the <http> attribute text; "" for none
        bool loads;
        uint32_t form;
    };
    const Row rows[] = {
        // Without one the live answer has no length, framed as the request allows.
        {"", true, kLiveLengthAuto},
        {R"( length="auto")", true, kLiveLengthAuto},
        {R"( length="fixed")", true, kLiveLengthFixed},
        {R"( length="none")", true, kLiveLengthNone},
        {R"( length="None")", false, 0},
        {R"( length="")", false, 0},
        {R"( length="0")", false, 0},
    };
    for (const Row& row : rows) {
        FileParts parts;
        parts.devices += ProfileFor("Tv", "Tv/2", row.attribute);
        auto cfg = Make(parts);
        ASSERT_EQ(cfg->Load(), row.loads) << row.attribute << ": " << cfg->LoadError();
        if (row.loads) {
            EXPECT_EQ(cfg->GetLiveLength("Tv"), row.form) << row.attribute;
            EXPECT_EQ(cfg->GetDeviceProfile("Tv", 0).livelength, row.form) << row.attribute;
            EXPECT_EQ(cfg->GetLiveLength("Default"), kLiveLengthAuto);
            EXPECT_EQ(cfg->GetLiveLength("NoSuchProfile"), kLiveLengthFixed);
        } else {
            // Line of the <http> element, its name, the value and what would do.
            const std::string& error = cfg->LoadError();
            const std::string text = parts.Text();
            // The expected line is one more than the newlines before "Tv/2", which is the line of
            // the <http> element holding the bad value.
            const auto line = 1 + std::count(text.begin(), text.begin() + text.find("Tv/2"), '\n');
            EXPECT_NE(error.find("line " + std::to_string(line) + ":"), std::string::npos) << error;
            EXPECT_NE(error.find("\"length\" of <http>"), std::string::npos) << error;
            EXPECT_NE(error.find("(fixed, none, auto)"), std::string::npos) << error;
            // A failed Load must leave the file exactly as written.
            EXPECT_EQ(dir.Read("app/OVConfig.ovx"), parts.Text());
        }
    }
}

// The rows expect dlna to default to 1 and to take the usual boolean forms. form accepts only 188
// and 192, codec only lowercase aac or ac3, and first accepts wav, flac or default; default leaves
// audiofirst empty. Any other value fails the whole Load and names the attribute.
TEST_F(ConfigTest, RendererFacingAttributesAreReadAndChecked) {
    struct Row {
        const char* http;    // <http> attributes
        const char* audio;   // <audio> attributes
        const char* failsOn; // "" when it loads; else the attribute the error names
        uint32_t dlna, dlnaheaders, packetsize, audiocodec;
        const char* pn;
        const char* audiofirst;
    };
    const Row rows[] = {
        // A file from before these attributes loads with DLNA fields, plain packets, AAC.
        {"", "", "", 1, 0, 188, kAudioCodecAac, "", ""},
        {R"( dlna="0")", "", "", 0, 0, 188, kAudioCodecAac, "", ""},
        {R"( dlna="true" dlnaheaders="1")", "", "", 1, 1, 188, kAudioCodecAac, "", ""},
        {R"( form="192")", "", "", 1, 0, 192, kAudioCodecAac, "", ""},
        {R"( pn="AVC_TS_HD_24_AC3_ISO")", R"( codec="ac3")", "", 1, 0, 188, kAudioCodecAc3,
         "AVC_TS_HD_24_AC3_ISO", ""},
        {"", R"( codec="aac" first="wav")", "", 1, 0, 188, kAudioCodecAac, "", "wav"},
        {"", R"( first="default")", "", 1, 0, 188, kAudioCodecAac, "", ""},
        {"", R"( first="flac")", "", 1, 0, 188, kAudioCodecAac, "", "flac"},
        {R"( dlna="maybe")", "", "\"dlna\" of <http>", 0, 0, 0, 0, "", ""},
        {R"( dlnaheaders="")", "", "\"dlnaheaders\" of <http>", 0, 0, 0, 0, "", ""},
        {R"( form="190")", "", "\"form\" of <http>", 0, 0, 0, 0, "", ""},
        {R"( form="")", "", "\"form\" of <http>", 0, 0, 0, 0, "", ""},
        {R"( form="-188")", "", "\"form\" of <http>", 0, 0, 0, 0, "", ""},
        {"", R"( codec="AC3")", "\"codec\" of <audio>", 0, 0, 0, 0, "", ""},
        {"", R"( codec="mp3")", "\"codec\" of <audio>", 0, 0, 0, 0, "", ""},
        {"", R"( first="ogg")", "\"first\" of <audio>", 0, 0, 0, 0, "", ""},
        {"", R"( first="")", "\"first\" of <audio>", 0, 0, 0, 0, "", ""},
    };
    for (const Row& row : rows) {
        FileParts parts;
        parts.devices += ProfileFor("Tv", "Tv/2", row.http, row.audio);
        auto cfg = Make(parts);
        // An empty failsOn marks a row that must load.
        const bool loads = *row.failsOn == '\0';
        ASSERT_EQ(cfg->Load(), loads) << row.http << row.audio << ": " << cfg->LoadError();
        if (!loads) {
            EXPECT_NE(cfg->LoadError().find(row.failsOn), std::string::npos) << cfg->LoadError();
            EXPECT_EQ(dir.Read("app/OVConfig.ovx"), parts.Text());
            continue;
        }
        const DeviceProfile p = cfg->GetDeviceProfile("Tv", 0);
        EXPECT_EQ(p.dlna, row.dlna) << row.http;
        EXPECT_EQ(p.dlnaheaders, row.dlnaheaders) << row.http;
        EXPECT_EQ(p.packetsize, row.packetsize) << row.http;
        EXPECT_EQ(p.audiocodec, row.audiocodec) << row.audio;
        EXPECT_STREQ(p.pn, row.pn) << row.http;
        EXPECT_STREQ(p.audiofirst, row.audiofirst) << row.audio;
        // The profiles written without them get the same defaults.
        const DeviceProfile old = cfg->GetDeviceProfile("Slow", 0);
        EXPECT_EQ(old.dlna, 1u);
        EXPECT_EQ(old.packetsize, kPacketSize188);
        EXPECT_EQ(old.audiocodec, kAudioCodecAac);
        EXPECT_EQ(old.livelength, kLiveLengthAuto);
    }
    // A profile name longer than the field holds is refused, not cut.
    FileParts parts;
    parts.devices += ProfileFor("Tv", "Tv/2", " pn=\"" + std::string(64, 'P') + "\"");
    auto cfg = Make(parts);
    EXPECT_FALSE(cfg->Load());
    EXPECT_NE(cfg->LoadError().find("\"pn\" of <http>"), std::string::npos) << cfg->LoadError();
}

// An agent attribute may hold alternatives split on |, each exact or a starred pattern, and an
// exact alternative must still match the whole agent. An empty alternative, whether doubled,
// leading, trailing or alone, fails Load with "empty alternative" and leaves the file untouched.
TEST_F(ConfigTest, AgentAlternativesEachChooseTheProfile) {
    FileParts parts;
    parts.devices += ProfileFor("Samsung", "*Samsung*|*SEC_HHP_*");
    parts.devices += ProfileFor("Mixed", "Exact TV/1.0|*Other Family*");
    auto cfg = Make(parts);
    ASSERT_TRUE(cfg->Load()) << cfg->LoadError();
    const std::pair<const char*, const char*> rows[] = {
        {"DLNADOC/1.50 SEC_HHP_[TV] Samsung Q6 Series/1.0", "Samsung"},
        {"SEC_HHP_[HT]D5500/1.0", "Samsung"},
        {"Samsung SmartTV", "Samsung"},
        {"Exact TV/1.0", "Mixed"},
        {"Exact TV/1.0 with more", "Default"}, // an exact alternative is matched whole
        {"An Other Family member", "Mixed"},
        {"SlowTV/1.0", "Slow"},
    };
    for (const auto& [agent, profile] : rows) {
        EXPECT_EQ(cfg->GetProfileName(agent), profile) << agent;
    }

    for (const char* bad : {"*A*||*B*", "|*B*", "*A*|", "|"}) {
        FileParts broken;
        broken.devices += ProfileFor("Tv", bad);
        auto b = Make(broken);
        EXPECT_FALSE(b->Load()) << bad;
        EXPECT_NE(b->LoadError().find("empty alternative"), std::string::npos) << b->LoadError();
        EXPECT_EQ(dir.Read("app/OVConfig.ovx"), broken.Text());
    }
}

// Rect reads as left, top, right, bottom. A 1000 × 500 selection at (10, 20) is cut to 992 × 496,
// multiples of 16, which gives right 1002 and bottom 516. With full off the capture rectangle is
// the selection. The default maximum video size is 1920 × 1080.
TEST_F(ConfigTest, SelectionAndCaptureLimits) {
    auto cfg = Make({});
    ASSERT_TRUE(cfg->Load());
    cfg->SetSelectRect(10, 20, 1010, 520);
    EXPECT_EQ(cfg->GetSelectRect(), (Rect{10, 20, 1002, 516}));
    cfg->full = false;
    EXPECT_EQ(cfg->GetCaptureRect(), cfg->GetSelectRect());

    uint32_t w = 0, h = 0;
    cfg->GetMaxVideoSize(w, h);
    EXPECT_EQ(w, 1920u);
    EXPECT_EQ(h, 1080u);

    // A 4K desktop is cut to 1920 × 1080 coordinates; a small selection is left alone.
    FakeMachine big;
    big.desktop = {3840, 2160};
    auto four = Make({}, big);
    ASSERT_TRUE(four->Load());
    // The 400 × 300 selection keeps its width, already a multiple of 16, while its height drops to
    // 288, so bottom is 388.
    four->SetSelectRect(100, 100, 500, 400);
    four->ComputeFrameRate(0);
    EXPECT_EQ(four->GetScreenRect(), (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(four->GetSelectRect(), (Rect{100, 100, 500, 388}));
}

TEST_F(ConfigTest, MaxVideoSizeInVideoOptimizedMode) {
    FileParts parts;
    parts.display =
        R"(full="0" scalewidth="0" scaleheight="0" aspectratiomode="2" scale="0" tv="1" layered="0")";
    auto cfg = Make(parts);
    ASSERT_TRUE(cfg->Load());
    // A 1280 × 720 selection supplies the 16:9 ratio the computation below uses.
    cfg->SetSelectRect(0, 0, 1280, 720);
    uint32_t w = 0, h = 0;
    cfg->GetMaxVideoSize(w, h);
    // 4,000,000 kHz × 1000 ÷ (400 × 30) = 333,333 pixels at 16:9: 769 × 432, lowered to 16s.
    EXPECT_EQ(w, 768u);
    EXPECT_EQ(h, 432u);
    cfg->SetSelectRect(0, 0, 0, 0); // no selection yet: no garbage from a 0/0 ratio
    cfg->GetMaxVideoSize(w, h);
    EXPECT_GT(w, 0u);
    EXPECT_EQ(w % 16, 0u);
}

// aspectratiomode 0 means 4:3, both 1 and -1 mean 16:9, and 2 or any other number means no fixed
// ratio (0). Booleans accept true in any case or any nonzero integer, and false in any case or any
// form of zero.
TEST_F(ConfigTest, ValueFormsLoad) {
    struct Case {
        const char* mode;
        float aspect;
    } aspects[] = {
        {"0", 4.0f / 3.0f}, {"1", 16.0f / 9.0f}, {"-1", 16.0f / 9.0f}, {"2", 0.0f}, {"7", 0.0f}};
    for (const Case& c : aspects) {
        FileParts parts;
        parts.display =
            std::string(R"(full="1" scalewidth="0" scaleheight="0" aspectratiomode=")") + c.mode +
            R"(" scale="0" tv="0" layered="0")";
        auto cfg = Make(parts);
        ASSERT_TRUE(cfg->Load()) << cfg->LoadError();
        EXPECT_FLOAT_EQ(cfg->aspectratio, c.aspect) << c.mode;
    }
    struct Bool {
        const char* text;
        bool value;
    } bools[] = {{"true", true}, {"TRUE", true},   {"tRuE", true},   {"5", true},   {"-1", true},
                 {"0", false},   {"false", false}, {"False", false}, {"000", false}};
    for (const Bool& b : bools) {
        FileParts parts;
        parts.app = std::string(R"(showoptions=")") + b.text + R"(" startup="0" aero="0")";
        auto cfg = Make(parts);
        ASSERT_TRUE(cfg->Load()) << cfg->LoadError();
        EXPECT_EQ(cfg->showoptions, b.value) << b.text;
    }
    // The live-stream bound may be left out (0: the machine decides).
    const std::pair<const char*, uint32_t> live[] = {{"", 0},
                                                     {R"( maxlivestreams="3")", 3},
                                                     {R"( maxlivestreams="0")", 0},
                                                     {R"( maxlivestreams="64")", 64}};
    for (const auto& [attribute, value] : live) {
        FileParts parts;
        parts.server =
            std::string(R"(port="0" scaninterval="60000" scannetwork="0" versionurl="")") +
            attribute;
        auto cfg = Make(parts);
        ASSERT_TRUE(cfg->Load()) << cfg->LoadError();
        EXPECT_EQ(cfg->maxlivestreams, value) << attribute;
    }
}

// Save writes the in-memory choices into their attributes and leaves everything else as it was,
// including the extra attribute and the leading zero of f="0400". 16:9 is written as -1, 4:3 as 0
// and no ratio as 2, and showoptions="true" becomes "1".
TEST_F(ConfigTest, SaveWritesChoicesAndKeepsTheRest) {
    FileParts parts;
    parts.app = R"(showoptions="true" startup="0" aero="0" extra="kept")";
    parts.stream = R"(video="1" audio="1" f="0400" g="3" net="0" cpu1="85" cpu2="90")";
    auto cfg = Make(parts);
    ASSERT_TRUE(cfg->Load()) << cfg->LoadError();
    const std::string before = dir.Read("app/OVConfig.ovx");

    struct Case {
        float aspect;
        const char* written;
    } cases[] = {{16.0f / 9.0f, "-1"}, {4.0f / 3.0f, "0"}, {0.0f, "2"}};
    for (const Case& c : cases) {
        cfg->aspectratio = c.aspect;
        cfg->tv = true;
        ASSERT_TRUE(cfg->Save()) << cfg->SaveError();
        const std::string after = dir.Read("app/OVConfig.ovx");
        EXPECT_NE(after.find(std::string("aspectratiomode=\"") + c.written + "\""),
                  std::string::npos);
        EXPECT_NE(after.find("showoptions=\"1\""), std::string::npos);
        EXPECT_NE(after.find("tv=\"1\""), std::string::npos);
        // A fresh config loading the saved file must read back the same ratio and tv.
        auto again = MakeWithoutFile();
        ASSERT_TRUE(again->Load()) << again->LoadError();
        EXPECT_FLOAT_EQ(again->aspectratio, c.aspect);
        EXPECT_TRUE(again->tv);
    }
    // Everything but the written attributes is byte for byte what it was.
    std::string expected = before;
    // Each changed attribute must occur in the original text. The last loop pass left no ratio,
    // hence the expected "2".
    auto replace = [&](const std::string& from, const std::string& to) {
        auto at = expected.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        expected.replace(at, from.size(), to);
    };
    replace(R"(showoptions="true")", R"(showoptions="1")");
    replace(R"(aspectratiomode="-1")", R"(aspectratiomode="2")");
    replace(R"(tv="0")", R"(tv="1")");
    EXPECT_EQ(dir.Read("app/OVConfig.ovx"), expected);
}

// Turning startup on writes a desktop entry whose Exec line quotes the program path. Turning it
// off deletes the entry, and saving again with no entry present still succeeds.
TEST_F(ConfigTest, AutostartEntryFollowsStartup) {
    auto cfg = Make({});
    ASSERT_TRUE(cfg->Load());
    cfg->startup = true;
    ASSERT_TRUE(cfg->Save()) << cfg->SaveError();
    const std::string entry = dir.Read("autostart/orvella.desktop");
    EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(entry.find("Exec=\"/opt/Orvella Apps/bin/orvella\"\n"), std::string::npos) << entry;
    cfg->startup = false;
    ASSERT_TRUE(cfg->Save());
    EXPECT_FALSE(dir.Exists("autostart/orvella.desktop"));
    ASSERT_TRUE(cfg->Save()); // removing an absent entry is harmless
}

// Each case writes a broken file straight to disk. Load must fail with an error naming the file's
// path and the reason. A following Save, even with startup set, must neither change the file nor
// create an autostart entry.
TEST_F(ConfigTest, BrokenFilesAreReportedAndLeftUntouched) {
    struct Case {
        const char* name;
        std::string text;
        const char* reason;
    };
    FileParts longName;
    longName.devices = R"(<Device name="ThisProfileNameIsMuchTooLongToFit32">
      <source interval="1" queuesize="2" sidebar="3" topbar="4"/>
      <video type="1" bitrate="1" highbitrate="1" lowbitrate="1" iptvbitrate="1"/>
      <audio type="1" bitrate="1" samplerate="1" samplesize="1"/><mux type="1"/>
      <http agent="Default" mime="x"/></Device>)";
    FileParts noMux = longName;
    noMux.devices = R"(<Device name="A">
      <source interval="1" queuesize="2" sidebar="3" topbar="4"/>
      <video type="1" bitrate="1000" highbitrate="1000" lowbitrate="1000" iptvbitrate="1000"/>
      <audio type="1" bitrate="96000" samplerate="48000" samplesize="16"/>
      <http agent="Default" mime="x"/></Device>)";
    FileParts badBool;
    badBool.stream = R"(video="yes" audio="1" f="400" g="3" net="0" cpu1="85" cpu2="90")";
    FileParts negative;
    negative.server = R"(port="-1" scaninterval="60000" scannetwork="0" versionurl="")";
    FileParts tooBig;
    tooBig.server = R"(port="4294967296" scaninterval="60000" scannetwork="0" versionurl="")";
    FileParts tooManyLive;
    tooManyLive.server =
        R"(port="0" scaninterval="60000" scannetwork="0" versionurl="" maxlivestreams="65")";
    FileParts noAttr;
    noAttr.app = R"(showoptions="0" startup="0")";
    FileParts noStream;
    noStream.stream = R"(video="1")";
    // Renaming the tag removes <Stream> while the text stays valid XML.
    std::string withoutStream = FileParts{}.Text();
    withoutStream.replace(withoutStream.find("<Stream"), 6, "<Strem");
    // Values in their form that the program cannot run with: each names its line and value.
    auto with = [](std::string FileParts::*part, const std::string& from, const std::string& to) {
        // Starts from default parts and replaces the first occurrence of `from` in the member
        // chosen by the pointer-to-member `part`, so a single value changes in otherwise valid
        // text.
        FileParts p;
        const size_t at = (p.*part).find(from);
        EXPECT_NE(at, std::string::npos) << from;
        (p.*part).replace(at, from.size(), to);
        return p.Text();
    };
    FileParts noDefault;
    noDefault.devices = R"(<Device name="Slow">
      <source interval="1" queuesize="2" sidebar="3" topbar="4"/>
      <video type="1" bitrate="1000" highbitrate="1000" lowbitrate="1000" iptvbitrate="1000"/>
      <audio type="1" bitrate="96000" samplerate="48000" samplesize="16"/><mux type="1"/>
      <http agent="SlowTV/1.0" mime="x"/></Device>)";

    // Range errors must name the accepted span, such as 0 to 100 for cpu2 and 0 to 65535 for port,
    // and enumeration errors list the known values. Where a case replaces text in the devices, the
    // error falls on the Default device's lines.
    const Case cases[] = {
        {"not XML", "this is not <xml", "not valid XML"},
        {"empty", "", "not valid XML"},
        {"missing element", withoutStream, "element <Stream> is missing"},
        {"missing attribute", noAttr.Text(), "\"aero\" of <App> is missing"},
        {"missing device child", noMux.Text(), "element <mux> is missing"},
        {"bad boolean", badBool.Text(), "\"video\" of <Stream> is \"yes\""},
        {"negative unsigned", negative.Text(), "\"port\" of <Server> is \"-1\""},
        {"unsigned overflow", tooBig.Text(), "\"port\" of <Server> is \"4294967296\""},
        {"over-long name", longName.Text(), "at most 31 fit"},
        {"bar past the frame",
         with(&FileParts::display, R"(scaleheight="4")", R"(scaleheight="4294967295")"),
         "line 5: attribute \"scaleheight\" of <Display> is \"4294967295\", which is outside"},
        {"bar overflowing",
         with(&FileParts::display, R"(scalewidth="8")", R"(scalewidth="2000000000")"),
         "line 5: attribute \"scalewidth\" of <Display> is \"2000000000\", which is outside"},
        {"f of zero", with(&FileParts::stream, R"(f="400")", R"(f="0")"),
         "line 6: attribute \"f\" of <Stream> is \"0\""},
        {"load threshold", with(&FileParts::stream, R"(cpu2="90")", R"(cpu2="101")"),
         "line 6: attribute \"cpu2\" of <Stream> is \"101\", which is outside the range the "
         "program accepts (0 to 100)"},
        {"port past 65535", with(&FileParts::server, R"(port="8213")", R"(port="70000")"),
         "line 7: attribute \"port\" of <Server> is \"70000\", which is outside the range the "
         "program accepts (0 to 65535)"},
        {"unknown video type",
         with(&FileParts::devices, R"(<video type="1")", R"(<video type="5")"),
         "line 11: attribute \"type\" of <video> is \"5\", which is not one the program knows "
         "(1, 10)"},
        {"unknown mux type", with(&FileParts::devices, R"(<mux type="1"/>)", R"(<mux type="3"/>)"),
         "line 13: attribute \"type\" of <mux> is \"3\", which is not one the program knows"},
        {"sample rate", with(&FileParts::devices, R"(samplerate="48000")", R"(samplerate="1")"),
         "line 12: attribute \"samplerate\" of <audio> is \"1\""},
        {"video bit rate", with(&FileParts::devices, R"( bitrate="4000000")", R"( bitrate="0")"),
         "line 11: attribute \"bitrate\" of <video> is \"0\""},
        {"no Default agent", noDefault.Text(), "no <Device> has the agent \"Default\""},
        {"live streams out of range", tooManyLive.Text(),
         "attribute \"maxlivestreams\" of <Server> is \"65\", which is outside the range the "
         "program accepts (0 to 64)"},
    };
    for (const Case& c : cases) {
        dir.Write("app/OVConfig.ovx", c.text);
        auto cfg = MakeWithoutFile();
        EXPECT_FALSE(cfg->Load()) << c.name;
        EXPECT_NE(cfg->LoadError().find(dir.Path() + "app/OVConfig.ovx"), std::string::npos)
            << cfg->LoadError();
        EXPECT_NE(cfg->LoadError().find(c.reason), std::string::npos)
            << c.name << ": " << cfg->LoadError();
        // Save of a broken file refuses and changes nothing.
        cfg->startup = true;
        EXPECT_FALSE(cfg->Save()) << c.name;
        EXPECT_EQ(dir.Read("app/OVConfig.ovx"), c.text) << c.name;
        EXPECT_FALSE(dir.Exists("autostart/orvella.desktop")) << c.name;
    }
}

// Something other than a file in the settings file's place is named for what it is, at
// once: a FIFO must not hold the start waiting for a writer.
TEST_F(ConfigTest, NonFilesInTheFilesPlaceAreReportedAtOnce) {
    // Opening a FIFO for reading can wait for a writer, so Load runs on another thread with a
    // 10-second limit. The error must name the path and say folder or not a regular file, and Save
    // must refuse afterwards.
    const std::string path = dir.Path() + "app/OVConfig.ovx";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* reason;
    } cases[] = {
        {"folder", [&] { std::filesystem::create_directories(path); }, "is a folder"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty app folder, so the previous case's folder or FIFO is
        // gone.
        std::filesystem::remove_all(dir.Path() + "app");
        std::filesystem::create_directories(dir.Path() + "app");
        c.make();
        auto cfg = MakeWithoutFile();
        auto load = std::async(std::launch::async, [&] { return cfg->Load(); });
        if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Let the blocked reader go before failing, so the test ends.
            ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
            FAIL() << c.name << ": Load blocked";
        }
        EXPECT_FALSE(load.get()) << c.name;
        EXPECT_NE(cfg->LoadError().find(path), std::string::npos) << cfg->LoadError();
        EXPECT_NE(cfg->LoadError().find(c.reason), std::string::npos)
            << c.name << ": " << cfg->LoadError();
        EXPECT_FALSE(cfg->Save()) << c.name;
    }
}

// Letterbox bars of any 32-bit size: the limits are worked out in 64 bits and leave a
// picture of one macroblock, never a wrapped or negative one.
TEST_F(ConfigTest, HugeBarsNeverOverflowTheCaptureLimit) {
    auto cfg = Make({});
    ASSERT_TRUE(cfg->Load());
    cfg->scale = true;
    cfg->scalewidth = 2'000'000'000u;
    cfg->scaleheight = 4'294'967'295u;
    // Called directly, so the bars set above take effect without a reload.
    cfg->LimitCaptureSize();
    EXPECT_EQ(cfg->GetScreenRect(), (Rect{0, 0, 16, 16}));
}

// The common folder is the build's installed data folder. Loading with no file in the app folder
// is expected to copy the installed default there and load it. For each listed family, the default
// must carry the Default profile, the mkv MIME type, 188-byte packets and video/mpeg.
TEST_F(ConfigTest, FirstStartPutsTheInstalledDefaultInPlace) {
    // The shipped default, as installed beside the test program.
    auto m = std::make_unique<FakeMachine>();
    CConfig cfg(std::move(m), dir.Path() + "fresh/", std::string(OV_DATA_DIR) + "/",
                dir.Path() + "autostart/", "/usr/bin/orvella");
    ASSERT_TRUE(cfg.Load()) << cfg.LoadError();
    EXPECT_TRUE(dir.Exists("fresh/OVConfig.ovx"));
    DeviceProfile p = cfg.GetDeviceProfile(cfg.GetProfileName("Some TV").c_str(), 0);
    EXPECT_STREQ(p.name, "Default");
    EXPECT_EQ(p.videotype, 1);
    EXPECT_EQ(p.muxtype, 1u);
    EXPECT_EQ(p.samplerate, 48000u);
    EXPECT_EQ(p.audiobitrate, 128000u);
    EXPECT_EQ(cfg.GetExtMime("mkv"), "video/x-matroska");
    EXPECT_EQ(p.livelength, kLiveLengthAuto);
    EXPECT_STREQ(p.mime, "video/mpeg");
    // GStreamer-based renderers (their HTTP source names itself so) get the live stream
    // without a length.
    for (const char* agent :
         {"GStreamer souphttpsrc 1.22.0 libsoup/3.2.2", "gmediarender/0.1 GStreamer/1.22.0"}) {
        const std::string name = cfg.GetProfileName(agent);
        EXPECT_NE(name, "Default") << agent;
        EXPECT_EQ(cfg.GetLiveLength(name), kLiveLengthNone) << agent;
        const DeviceProfile gst = cfg.GetDeviceProfile(name.c_str(), 0);
        EXPECT_EQ(gst.videotype, 1);
        EXPECT_EQ(gst.muxtype, 1u);
    }

    // The shipped families, by the User-Agent texts such devices send.
    struct Shipped {
        const char* agent;
        const char* profile;
        uint32_t length;
        uint32_t dlna;
        uint32_t dlnaheaders;
        uint32_t audiocodec;
    };
    // Each row pairs a User-Agent with the family profile the installed default must pick, and
    // with the live-length form, DLNA flags and audio codec that profile carries.
    const Shipped shipped[] = {
        {"DLNADOC/1.50 SEC_HHP_[TV] Samsung Q6 Series/1.0", "Samsung", kLiveLengthAuto, 1, 1,
         kAudioCodecAac},
        {"SEC_HHP_[HT]HW-Q60R/1.0 UPnP/1.0", "Samsung", kLiveLengthAuto, 1, 1, kAudioCodecAac},
        {"Linux/3.10.19 UPnP/1.0 LGE WebOS TV LGE_DLNA_SDK/1.6.0 DLNADOC/1.50", "LG webOS",
         kLiveLengthAuto, 1, 0, kAudioCodecAac},
        {"GStreamer souphttpsrc (compatible; LG NetCast.TV-2012) libsoup/2.34.2", "LG NetCast",
         kLiveLengthNone, 1, 0, kAudioCodecAac},
        {"UPnP/1.0 DLNADOC/1.50 SonyDTV/2.0 BRAVIA", "Sony Bravia", kLiveLengthAuto, 0, 0,
         kAudioCodecAac},
        {"Panasonic MIL DLNA CP UPnP/1.0 DLNADOC/1.50", "Panasonic", kLiveLengthAuto, 1, 0,
         kAudioCodecAac},
        {"Philips-TV/1.0 UPnP/1.0", "Philips", kLiveLengthFixed, 1, 0, kAudioCodecAac},
        {"Xbox/2.0.17559.0 UPnP/1.0 Xbox/2.0.17559.0", "Xbox One", kLiveLengthAuto, 1, 0,
         kAudioCodecAc3},
        {"PS4Application libhttp/1.000 (PS4) libhttp/4.07 (PlayStation 4)", "PS4", kLiveLengthAuto,
         1, 0, kAudioCodecAac},
        {"Kodi/20.1 (X11; Linux x86_64) Debian/12 App_Bitness/64 Version/20.1", "Kodi",
         kLiveLengthNone, 1, 0, kAudioCodecAac},
        {"VLC/3.0.18 LibVLC/3.0.18", "VLC", kLiveLengthAuto, 1, 0, kAudioCodecAac},
        {"GStreamer souphttpsrc 1.22.0 libsoup/3.2.2", "GStreamer", kLiveLengthNone, 1, 0,
         kAudioCodecAac},
        {"Some TV", "Default", kLiveLengthAuto, 1, 0, kAudioCodecAac},
        // Descriptions' "manufacturer model", as a push chooses the profile: the same family
        // as the renderer's own User-Agent picks.
        {"Ivo Clarysse, Henner Zeller gmediarender", "GStreamer", kLiveLengthNone, 1, 0,
         kAudioCodecAac},
        {"XBMC Foundation Kodi", "Kodi", kLiveLengthNone, 1, 0, kAudioCodecAac},
    };
    for (const Shipped& row : shipped) {
        const std::string name = cfg.GetProfileName(row.agent);
        EXPECT_EQ(name, row.profile) << row.agent;
        const DeviceProfile d = cfg.GetDeviceProfile(name.c_str(), 0);
        EXPECT_EQ(d.livelength, row.length) << row.agent;
        EXPECT_EQ(d.dlna, row.dlna) << row.agent;
        EXPECT_EQ(d.dlnaheaders, row.dlnaheaders) << row.agent;
        EXPECT_EQ(d.audiocodec, row.audiocodec) << row.agent;
        EXPECT_EQ(d.packetsize, kPacketSize188) << row.agent;
        // The shipped content type agrees with the 188-byte packets every profile sends first.
        EXPECT_STREQ(d.mime, "video/mpeg") << row.agent;
    }

    // Without an installed default there is nothing to load, and that is said.
    auto m2 = std::make_unique<FakeMachine>();
    // Neither folder holds a settings file, so Load must fail and say the installed default is
    // missing.
    CConfig missing(std::move(m2), dir.Path() + "other/", dir.Path() + "nowhere/",
                    dir.Path() + "a/", "/x");
    EXPECT_FALSE(missing.Load());
    EXPECT_NE(missing.LoadError().find("installed default"), std::string::npos)
        << missing.LoadError();
}

// Counts calls atomically, since notifications may arrive on other threads.
struct CountingListener : IConfigEvents {
    std::atomic<int> calls{0};
    void OnConfigChanged() override { ++calls; }
};

// Listeners are called in name order, not insertion order, so A's runs before B's. Adding under a
// used name replaces that listener, and removal is by name. After both changes only b, now filed
// under A, is called.
TEST_F(ConfigTest, ListenersAreCalledInNameOrderUntilRemoved) {
    auto cfg = Make({});
    ASSERT_TRUE(cfg->Load());
    std::string order;
    struct Named : IConfigEvents {
        std::string* out;
        char tag;
        void OnConfigChanged() override { *out += tag; }
    } b, a;
    b.out = a.out = &order;
    b.tag = 'b';
    a.tag = 'a';
    cfg->AddListener("B", &b);
    cfg->AddListener("A", &a);
    cfg->NotifyChanged();
    EXPECT_EQ(order, "ab");
    cfg->AddListener("A", &b); // same name replaces
    cfg->RemoveListener("B");
    cfg->NotifyChanged();
    EXPECT_EQ(order, "abb");
}

// The rate rule notifies from connection threads; a listener there that waits for the UI
// thread while the UI thread adds or removes a listener must not deadlock them both.
TEST_F(ConfigTest, ListenerWaitingForAThreadThatChangesListenersDoesNotDeadlock) {
    // NotifyChanged runs here, and the listener blocks inside its call until the ui thread has
    // added and removed another listener. The exchange finishes only if listeners can change while
    // a call is in progress; otherwise the 10-second waits expire and answeredInCall stays false.
    auto cfg = Make({});
    ASSERT_TRUE(cfg->Load());
    std::mutex m;
    std::condition_variable cv;
    bool asked = false;
    bool answered = false;
    bool answeredInCall = false;
    struct WaitsForUi : IConfigEvents {
        std::function<void()> body;
        void OnConfigChanged() override { body(); }
    } waiting;
    waiting.body = [&] {
        std::unique_lock lock(m);
        asked = true;
        cv.notify_all();
        // Bounded, so that a deadlock shows as a failure instead of a hung test.
        answeredInCall = cv.wait_for(lock, std::chrono::seconds(10), [&] { return answered; });
    };
    cfg->AddListener("Waiting", &waiting);
    CountingListener other;
    std::jthread ui([&] {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked; });
        lock.unlock();
        cfg->AddListener("Other", &other); // the UI thread changes listeners meanwhile
        cfg->RemoveListener("Other");
        lock.lock();
        answered = true;
        cv.notify_all();
    });
    cfg->NotifyChanged();
    ui.join();
    std::lock_guard lock(m);
    EXPECT_TRUE(asked);
    EXPECT_TRUE(answeredInCall);
    // A listener added during a notification is not called by that notification.
    EXPECT_EQ(other.calls, 0);
}

// A listener may remove itself, and others, from inside its own call; RemoveListener
// waits for a call in progress on another thread into that entry, and only that entry.
TEST_F(ConfigTest, RemovalWaitsOnlyForCallsIntoTheRemovedListener) {
    // A listener that removes itself from inside its call must not wait on its own call. The next
    // notification reaches only Tail, so self is called once and Tail twice.
    auto cfg = Make({});
    ASSERT_TRUE(cfg->Load());
    struct Body : IConfigEvents {
        std::function<void()> body;
        std::atomic<int> calls{0};
        void OnConfigChanged() override {
            ++calls;
            body();
        }
    };
    Body self;
    self.body = [&] { cfg->RemoveListener("Self"); };
    Body later;
    later.body = [] {};
    cfg->AddListener("Self", &self);
    cfg->AddListener("Tail", &later);
    auto selfRemoval = std::async(std::launch::async, [&] { cfg->NotifyChanged(); });
    ASSERT_EQ(selfRemoval.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    cfg->NotifyChanged();
    EXPECT_EQ(self.calls, 1);
    EXPECT_EQ(later.calls, 2);

    // One listener held inside its call on another thread.
    std::promise<void> inside;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> callEnded{false};
    Body held;
    held.body = [&] {
        inside.set_value();
        released.wait_for(std::chrono::seconds(10));
        callEnded = true;
    };
    cfg->AddListener("Held", &held);
    // This thread enters held's call and stays there until release.
    std::jthread notifier([&] { cfg->NotifyChanged(); });
    inside.get_future().wait();
    // Another entry goes at once, while the held call is still running.
    auto removeTail = std::async(std::launch::async, [&] { cfg->RemoveListener("Tail"); });
    EXPECT_EQ(removeTail.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(callEnded);
    // The held entry's removal returns only after its call has ended.
    auto removeHeld = std::async(std::launch::async, [&] {
        cfg->RemoveListener("Held");
        return callEnded.load();
    });
    // After 200 ms the removal of Held is still waiting, because held's call has not ended.
    EXPECT_EQ(removeHeld.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.set_value();
    // Once released, the removal returns and finds callEnded already true.
    EXPECT_TRUE(removeHeld.get());
    notifier.join();
}

// Run under the thread sanitizer: listeners come and go while other threads notify and
// fetch profiles; every snapshot stays consistent with the level it was fetched for.
TEST_F(ConfigTest, ConcurrentFetchesAndNotifications) {
    // Two threads fetch at levels 1 and 2 and expect video-optimized targets of 5,000,000 and
    // 4,000,000. A third adds and removes listeners, and a fourth sets netpercent and notifies.
    // Any other target, or a race the sanitizer reports, fails the run.
    FileParts parts;
    parts.display =
        R"(full="0" scalewidth="0" scaleheight="0" aspectratiomode="2" scale="0" tv="1" layered="0")";
    auto cfg = Make(parts);
    ASSERT_TRUE(cfg->Load());
    std::atomic<bool> bad{false};
    std::vector<std::jthread> threads;
    for (uint16_t level = 1; level <= 2; ++level) {
        threads.emplace_back([&, level] {
            for (int i = 0; i < 2000; ++i) {
                DeviceProfile p = cfg->GetDeviceProfile("Default", level);
                if (p.targetbitrate != (6u - level) * 1'000'000u) {
                    bad = true;
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
            // The listener lives only for this iteration, so RemoveListener must return only once
            // no call into it is running.
            CountingListener l;
            cfg->AddListener("L" + std::to_string(i % 3), &l);
            cfg->RemoveListener("L" + std::to_string(i % 3));
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
            cfg->netpercent = 12;
            cfg->NotifyChanged();
        }
    });
    // Clearing the vector joins every jthread before the result is checked.
    threads.clear();
    EXPECT_FALSE(bad);
}

} // namespace
