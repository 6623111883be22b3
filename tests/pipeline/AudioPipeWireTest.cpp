// The loop-back source against PipeWire's pulse server, started privately by this test
// (pipewire, wireplumber and pipewire-pulse in their own D-Bus session and runtime folder).
// Skipped when PipeWire is not installed.

#include "AudioTestKit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <vector>

using namespace audiotest;

namespace {

bool Installed(const char* program) {
    return !Shell(std::string("command -v ") + program).empty();
}

// Starts one private set of daemons for the whole suite. The static fields carry its state from
// SetUpTestSuite to each SetUp and to TearDownTestSuite.
class PipeWire : public ::testing::Test {
protected:
    // Returns early whenever something is missing or fails, leaving ready_ false and group_ at 0,
    // so each test skips or fails in SetUp and the tear-down signals nothing.
    static void SetUpTestSuite() {
        if (!Installed("pipewire") || !Installed("pipewire-pulse") || !Installed("wireplumber") ||
            !Installed("dbus-run-session")) {
            return;
        }
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ovpipewireXXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        folder_ = pattern;
        std::filesystem::create_directories(folder_ + "/run");
        std::filesystem::create_directories(folder_ + "/home");
        // The runtime folder is made owner-only, the permissions an XDG runtime folder is expected
        // to have.
        std::filesystem::permissions(folder_ + "/run", std::filesystem::perms::owner_all);
        const char* saved = std::getenv("PULSE_SERVER");
        savedServer_ = saved != nullptr ? saved : "";
        // Whether the variable existed is kept apart from its value, so the tear-down can unset it
        // rather than leave it empty.
        hadServer_ = saved != nullptr;

        // One process group for the three daemons, so the tear-down ends them all.
        const std::string script = "pipewire & wireplumber & exec pipewire-pulse";
        const std::string runtime = "XDG_RUNTIME_DIR=" + folder_ + "/run";
        const std::string home = "HOME=" + folder_ + "/home";
        // env sets the private runtime folder and home and blanks the inherited bus address before
        // dbus-run-session starts the shell on a bus of its own.
        std::vector<std::string> args = {"env",
                                         runtime,
                                         home,
                                         "DBUS_SESSION_BUS_ADDRESS=",
                                         "PIPEWIRE_LOG_SYSTEMD=false",
                                         "dbus-run-session",
                                         "--",
                                         "sh",
                                         "-c",
                                         script};
        // These pointers point into args, which must stay alive until the spawn has returned.
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // A process group id of 0 makes the child lead a new group whose id is its own pid, so
        // group_ doubles as the group to signal.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&group_, "env", &files, &attr, argv.data(), environ) != 0) {
            group_ = 0;
        }
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attr);
        if (group_ == 0) {
            return;
        }
        const std::string socket = folder_ + "/run/pulse/native";
        // From here on, both CAudioSource and pactl talk to the private server instead of any
        // inherited one.
        setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        // The daemons take a moment; nothing announces readiness but the server answering.
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        while (Clock::now() < deadline && !CAudioSource::ServerAnswers()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // pactl prints a module index for each sink it loads, so ready_ is set once at least the
        // first load succeeded; && skips the second load if the first fails.
        ready_ = Shell("pactl load-module module-null-sink sink_name=pw_sink48 rate=48000 "
                       "channels=2 && pactl load-module module-null-sink sink_name=pw_sink44 "
                       "rate=44100 channels=2") != "";
    }

    static void TearDownTestSuite() {
        if (group_ > 0) {
            // The negative pid sends SIGTERM to every process in the group; waitpid then reaps the
            // one child that was spawned.
            kill(-group_, SIGTERM);
            waitpid(group_, nullptr, 0);
            // The daemons are not our children; their folder goes once they have all ended.
            const auto deadline = Clock::now() + std::chrono::seconds(3);
            // Signal 0 only probes: kill succeeds while any process of the group is left.
            while (kill(-group_, 0) == 0 && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            group_ = 0;
        }
        if (hadServer_) {
            setenv("PULSE_SERVER", savedServer_.c_str(), 1);
        } else {
            unsetenv("PULSE_SERVER");
        }
        if (!folder_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(folder_, ec);
        }
    }

    void SetUp() override {
        if (!Installed("pipewire") || !Installed("pipewire-pulse") || !Installed("wireplumber")) {
            GTEST_SKIP() << "PipeWire (pipewire, pipewire-pulse, wireplumber) is not installed";
        }
        ASSERT_TRUE(ready_) << "PipeWire's pulse server did not come up";
    }

    // Makes `sinkName` the default and captures one second of the tone played into it.
    static void CaptureToneFrom(const char* sinkName, uint32_t rate) {
        ASSERT_EQ(
            Shell(std::string("pactl set-default-sink ") + sinkName + " && pactl get-default-sink"),
            sinkName);
        CAudioSource source;
        // 22050 is asked for, but Init is expected to overwrite the profile's rate with the
        // default sink's rate.
        DeviceProfile profile = Profile(22050);
        ASSERT_TRUE(source.Init(profile));
        ASSERT_EQ(profile.samplerate, rate);
        TonePlayer tone(rate);
        RecordingSink sink(rate);
        const int32_t result = sink.RunUntil(
            source,
            [rate](const std::vector<uint8_t>& pcm, double) { return OneSecondOfTone(pcm, rate); },
            std::chrono::seconds(20));
        EXPECT_EQ(result, 0);
        EXPECT_EQ(sink.badCalls_, 0u);
        const size_t first = FirstSound(sink.pcm_);
        ASSERT_NE(first, std::string::npos) << "no tone captured from " << sinkName;
        // rate / 10 skips the first 100 ms of the tone's onset; the rest must score at least 0.8
        // on ToneBlocks at 1 kHz.
        EXPECT_GE(ToneBlocks(sink.Mono(first + rate / 10), 1000.0, rate), 0.8);
        // How far the delivered frames fell behind the clock, and how far they ran ahead of it,
        // must both stay within LiveLagBound for this rate.
        EXPECT_LE(sink.maxBehind_, LiveLagBound(sink.rate_));
        EXPECT_LE(sink.maxAhead_, LiveLagBound(sink.rate_));
    }

    static inline std::string folder_;
    static inline std::string savedServer_;
    static inline bool hadServer_ = false;
    static inline pid_t group_ = 0;
    static inline bool ready_ = false;
};

} // namespace

TEST_F(PipeWire, CapturesTheDefaultSinksTone) {
    CaptureToneFrom("pw_sink48", 48000);
}

// PipeWire resolves @DEFAULT_MONITOR@ to the default source, which stays the first sink's
// monitor after the default sink changes; the source must follow the sink.
TEST_F(PipeWire, FollowsAChangedDefaultSink) {
    CaptureToneFrom("pw_sink48", 48000);
    // Switching to the 44.1 kHz sink after the first capture checks that a new source follows the
    // changed default rather than the first sink's monitor.
    CaptureToneFrom("pw_sink44", 44100);
}
