// The sound item end to end: the server's sound hub capturing the PulseAudio null sink's
// monitor, each form served to curl on loopback and decoded by ffmpeg.

#include "TestEnv.h"
#include "TestTools.h"
#include "config/CConfig.h"
#include "config/DlnaLabels.h"
#include "http/CHTTPServer.h"
#include "http/HttpTestKit.h"
#include "http/TestSettings.h"

#include <arpa/inet.h>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace {

using testtools::Shell;

// A 1 kHz tone played on the computer for the test's length.
class Tone {
public:
    Tone() {
        const char* argv[] = {"ffmpeg", "-v",    "quiet",   "-re",
                              "-f",     "lavfi", "-i",      "sine=frequency=1000:sample_rate=48000",
                              "-t",     "30",    "-ac",     "2",
                              "-f",     "pulse", "default", nullptr};
        if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) !=
            0) {
            pid_ = -1;
        }
    }
    ~Tone() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SoundStream : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ovsound.XXXXXX";
        dir_ = mkdtemp(tmpl);
        GetConfig()->port = 0;
        GetConfig()->audio = true;
        server.bindAddress = INADDR_LOOPBACK;
    }
    void TearDown() override {
        server.Stop();
        GetConfig()->audio = true;
        std::filesystem::remove_all(dir_);
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server.Port()) + path;
    }

    std::string dir_;
    CHTTPServer server;
};

struct FormCase {
    const char* path;
    const char* contentType;
    const char* ffmpegInput; // input options for a form without a header
    const char* codec;       // as ffprobe names it
};

// Each form carries the tone: its type, a clean decode, and 1 kHz at the level played.
TEST_F(SoundStream, EveryFormCarriesTheToneAndDecodesCleanly) {
    OV_REQUIRE_PULSE();
    ASSERT_TRUE(server.Start());
    Tone tone;
    const FormCase cases[] = {
        {"/Sound.pcm", "audio/L16;rate=48000;channels=2", "-f s16be -ar 48000 -ac 2", ""},
        {"/Sound.wav", "audio/wav", "", "pcm_s16le"},
        {"/Sound.mp3", "audio/mpeg", "", "mp3"},
        {"/Sound.aac", "audio/vnd.dlna.adts", "", "aac"},
        {"/Sound.flac", "audio/flac", "", "flac"},
    };
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string body = dir_ + "/body";
        const std::string header = dir_ + "/header.txt";
        Shell("curl -s -m 3 -D " + header + " -o " + body + " " + Url(c.path));
        const std::string head = ReadFile(header);
        EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
        EXPECT_NE(head.find("Content-Type: " + std::string(c.contentType) + "\r\n"),
                  std::string::npos)
            << head;
        EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
        EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;

        if (*c.codec != '\0') {
            EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=codec_name,channels "
                            "-of csv=p=0 " +
                            body),
                      std::string(c.codec) + ",2\n");
        }
        // Every warning and error ffmpeg has; a clean stream gives none.
        int status = 0;
        const std::string warnings =
            Shell("ffmpeg -nostdin -v warning " + std::string(c.ffmpegInput) + " -i " + body +
                      " -ac 1 -ar 48000 -f s16le " + dir_ + "/mono.raw -y 2>&1",
                  &status);
        EXPECT_EQ(status, 0) << warnings;
        // A stream cut off by the client may end inside a frame; nothing else is allowed.
        EXPECT_EQ(warnings.find("rror"), std::string::npos) << warnings;

        const std::string raw = ReadFile(dir_ + "/mono.raw");
        std::vector<int16_t> mono(raw.size() / 2);
        std::memcpy(mono.data(), raw.data(), mono.size() * 2);
        ASSERT_GT(mono.size(), 48000u) << "less than a second of sound";
        // The clearest second after the first quarter (past the encoders' start): the tone
        // player, starved by a busy machine, leaves gaps of its own now and then. The sound
        // hub's own test holds each form's tone and level to the decibel.
        std::vector<int16_t> tail(mono.end() - 48000, mono.end());
        double share = testtools::ToneShare(tail, 1000, 48000);
        for (size_t at = 12000; at + 48000 <= mono.size(); at += 12000) {
            std::vector<int16_t> window(mono.begin() + static_cast<ptrdiff_t>(at),
                                        mono.begin() + static_cast<ptrdiff_t>(at + 48000));
            const double s = testtools::ToneShare(window, 1000, 48000);
            if (s > share) {
                share = s;
                tail = std::move(window);
            }
        }
        EXPECT_GT(share, 0.5);
        double sum = 0;
        for (int16_t v : tail) {
            sum += double(v) * v;
        }
        // ffmpeg's sine has amplitude 1/8 and its mono-to-stereo mix puts it at -3 dB in each
        // channel; the mix back to mono takes another 3 dB.
        const double played = 32767.0 / 8 / 2;
        const double db = 20 * std::log10(std::sqrt(sum / tail.size()) / played);
        EXPECT_NEAR(db, 0.0, 2.0);
    }
    // Every listener has gone: the capture has ended with them.
    for (int i = 0; i < 100 && server.SoundHub().Listeners() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(server.SoundHub().Listeners(), 0u);
}

// HEAD: the live header (no length, the DLNA label when asked), no body, no capture.
TEST_F(SoundStream, HeadAnswersTheLabelWithoutBody) {
    ASSERT_TRUE(server.Start());
    TestClient client(server.Port());
    ASSERT_TRUE(client.Send("HEAD /Sound.mp3 HTTP/1.1\r\nHost: x\r\n"
                            "getcontentFeatures.dlna.org: 1\r\n\r\n"));
    const std::string head = client.ReadHeader();
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Type: audio/mpeg\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_NE(head.find("transferMode.dlna.org: Streaming\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("contentFeatures.dlna.org: DLNA.ORG_PN=MP3;DLNA.ORG_OP=00;DLNA.ORG_CI=0;"
                        "DLNA.ORG_FLAGS=" +
                        std::string(kLiveDlnaFlags) + "\r\n"),
              std::string::npos)
        << head;
    EXPECT_EQ(server.SoundHub().CapturesStarted(), 0u);
}

// A range on the live sound is answered from the live edge, as the display's is; HTTP/1.0
// gets no chunks and the connection's end closes the body.
TEST_F(SoundStream, RangeAndHttp10AreAnsweredAsLive) {
    OV_REQUIRE_PULSE();
    ASSERT_TRUE(server.Start());
    TestClient client(server.Port());
    ASSERT_TRUE(client.Send("GET /Sound.wav HTTP/1.0\r\nRange: bytes=1000-\r\n\r\n"));
    const std::string head = client.ReadHeader();
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    // From the start of the form: its header first.
    const std::string body = client.ReadAll(4096);
    EXPECT_EQ(body.substr(0, 4), "RIFF");
}

// "Use Audio" off: a new request finds nothing; a stream under way goes on, silent.
TEST_F(SoundStream, UseAudioOffRefusesNewStreamsAndSilencesPlayingOnes) {
    OV_REQUIRE_PULSE();
    ASSERT_TRUE(server.Start());
    Tone tone;
    TestClient playing(server.Port());
    ASSERT_TRUE(playing.Send("GET /Sound.pcm HTTP/1.0\r\n\r\n"));
    ASSERT_NE(playing.ReadHeader().find("200 OK"), std::string::npos);
    GetConfig()->audio = false;
    for (const char* method : {"GET", "HEAD"}) {
        TestClient fresh(server.Port());
        ASSERT_TRUE(fresh.Send(std::string(method) + " /Sound.wav HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(fresh.ReadHeader().rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << method;
    }
    // Once what was queued and buffered before the switch has come, a whole second of pure
    // silence at the full rate (stereo 16-bit, 192000 bytes a second); at most ten tries.
    bool silent = false;
    for (int i = 0; i < 10 && !silent; ++i) {
        const std::string second = playing.ReadAll(192000);
        ASSERT_EQ(second.size(), 192000u) << "the stream stopped flowing";
        silent = second.find_first_not_of('\0') == std::string::npos;
    }
    EXPECT_TRUE(silent);
}

} // namespace
