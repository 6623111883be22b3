// The sound hub: the computer's sound in each listening form, captured once and encoded
// once per form, decoded back by ffmpeg and GStreamer.

#include "AudioTestKit.h"
#include "TestEnv.h"
#include "TestTools.h"
#include "pipeline/CSoundHub.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testtools::Shell;

// A capture stand-in: a 1 kHz tone at `speed` times the real-time pace, in 20 ms pieces.
class ToneSource : public CAudioSource {
public:
    explicit ToneSource(double speed) : speed_(speed) {}
    bool Init(DeviceProfile& profile) override {
        profile.samplerate = 48000;
        return true;
    }
    int32_t Run(IOVAudioSink& sink) override {
        std::vector<int16_t> piece(2 * 960);
        uint64_t n = 0;
        auto next = Clock::now();
        while (!sink.IsStopped()) {
            for (size_t i = 0; i < 960; ++i, ++n) {
                const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * n / 48000));
                piece[2 * i] = v;
                piece[2 * i + 1] = v;
            }
            int32_t stop = 0;
            sink.OnAudioData(reinterpret_cast<const uint8_t*>(piece.data()), 960 * 4, &stop, 0);
            next += std::chrono::microseconds(static_cast<int64_t>(20000 / speed_));
            std::this_thread::sleep_until(next);
        }
        return 0;
    }

private:
    double speed_;
};

// No capture at all: the source cannot be opened.
class DeadSource : public CAudioSource {
public:
    bool Init(DeviceProfile&) override { return false; }
    int32_t Run(IOVAudioSink&) override { return -1; }
};

struct Decoder {
    SoundForm form;
    const char* ffmpegInput; // what ffmpeg needs to be told before -i
    const char* gst;         // parser and decoder
};

const Decoder kDecoders[] = {
    {SoundForm::Lpcm, "-f s16be -ar 48000 -ch_layout stereo -ac 2",
     "rawaudioparse use-sink-caps=false format=pcm pcm-format=s16be sample-rate=48000 "
     "num-channels=2"},
    {SoundForm::Wav, "-ch_layout stereo", "wavparse"},
    {SoundForm::Mp3, "", "mpegaudioparse ! mpg123audiodec"},
    {SoundForm::Aac, "", "aacparse ! avdec_aac"},
    {SoundForm::Flac, "", "flacparse ! flacdec"},
};

std::vector<int16_t> Mono(const std::string& raw) {
    std::vector<int16_t> v(raw.size() / 2);
    std::memcpy(v.data(), raw.data(), v.size() * 2);
    return v;
}

// The median of the RMS levels of 100 ms blocks.
double MedianBlockRms(const std::vector<int16_t>& v) {
    std::vector<double> levels;
    for (size_t at = 0; at + 4800 <= v.size(); at += 4800) {
        double e = 0;
        for (size_t i = at; i < at + 4800; ++i) {
            e += double(v[i]) * v[i];
        }
        levels.push_back(std::sqrt(e / 4800));
    }
    if (levels.empty()) {
        return 0;
    }
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

std::string TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ovsoundXXXXXX").string();
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

} // namespace

// Every form at once from one capture of the test bed's sink: the tone played on the
// computer comes back at 1 kHz and at its level, and decodes without a word from ffmpeg or
// GStreamer.
TEST(CSoundHub, ToneOnTheComputerComesBackInEveryForm) {
    OV_REQUIRE_PULSE();
    CSoundHub hub;
    std::map<SoundForm, std::unique_ptr<CSoundHub::Listener>> listeners;
    for (SoundForm f : kSoundForms) {
        listeners[f] = hub.Open(f);
        ASSERT_TRUE(listeners[f]) << InfoOf(f).key;
    }
    ASSERT_EQ(hub.Rate(), 48000u);
    EXPECT_EQ(hub.ContentType(SoundForm::Lpcm), "audio/L16;rate=48000;channels=2");
    audiotest::TonePlayer tone(48000); // ffmpeg's sine: amplitude 1/8
    ASSERT_TRUE(tone.Started());
    std::map<SoundForm, std::vector<uint8_t>> got;
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end) {
        for (auto& [f, l] : listeners) {
            l->Read(got[f], 20);
        }
    }
    EXPECT_EQ(hub.CapturesStarted(), 1u);
    EXPECT_EQ(hub.EncodersMade(), 5u);

    const std::string dir = TempDir();
    ASSERT_FALSE(dir.empty());
    // ffmpeg's sine has amplitude 1/8, and its mono-to-stereo mix puts it at -3 dB in each
    // channel; every form carries the level the uncompressed form does.
    const double played = 32767.0 / 8 / std::sqrt(2.0) / std::sqrt(2.0);
    double level = played;
    for (const Decoder& d : kDecoders) {
        const std::string file = dir + "/sound" + InfoOf(d.form).extension;
        if (d.form == SoundForm::Wav) {
            // Cut where ffmpeg's 4096-byte reads end: a live answer cut anywhere else only
            // makes it flag its last, partial read as corrupt.
            const size_t keep = 44 + (got[d.form].size() - 44) / 4096 * 4096;
            got[d.form].resize(keep);
        }
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(got[d.form].data()),
                   static_cast<std::streamsize>(got[d.form].size()));
        // Read from a pipe, as a renderer reads the live answer: no size to estimate a
        // duration from or to check the header's length against.
        const std::string cat = "cat " + file + " | ";
        const std::string in = std::string(d.ffmpegInput) + " -i pipe:0";
        std::string said = Shell(cat + "ffmpeg -nostdin -v warning " + in + " -f null - 2>&1");
        // A plain PCM header names no channel positions (the most widely read kind); ffmpeg
        // may note that it takes two channels as stereo. Nothing else may be said.
        const std::string guessed = "Guessed Channel Layout for Input Stream #0.0 : stereo\n";
        if (d.form == SoundForm::Wav && said == guessed) {
            said.clear();
        }
        EXPECT_EQ(said, "") << InfoOf(d.form).key;
        // GStreamer's parsers and decoders have nothing to say either, but for the one line
        // its FLAC decoder writes for every FLAC stream (ffmpeg's own files included) as it
        // passes from the header to the first frame.
        std::string gst = Shell(
            cat +
            "GST_DEBUG=rawaudioparse:2,wavparse:2,mpegaudioparse:2,mpg123audiodec:2,aacparse:2,"
            "libav:2,flacparse:2,flacdec:2,audiodecoder:2 GST_DEBUG_NO_COLOR=1 gst-launch-1.0 -q "
            "fdsrc fd=0 ! " +
            std::string(d.gst) + " ! audioconvert ! fakesink 2>&1");
        const auto lostSync = gst.find("flacdec gstflacdec.c");
        if (d.form == SoundForm::Flac && lostSync != std::string::npos &&
            gst.find("Lost sync, flushing decoder\n", lostSync) != std::string::npos &&
            std::count(gst.begin(), gst.end(), '\n') == 1) {
            gst.clear();
        }
        EXPECT_EQ(gst, "") << InfoOf(d.form).key;
        std::vector<int16_t> mono =
            Mono(Shell(cat + "ffmpeg -nostdin -v error " + in + " -ac 1 -f s16le - 2>/dev/null"));
        // The last two seconds: well past the tone's start.
        ASSERT_GT(mono.size(), 3u * 48000) << InfoOf(d.form).key;
        mono.erase(mono.begin(), mono.end() - 2 * 48000);
        // A loaded machine may put gaps into the played tone; the capture fills them with
        // silence. So: most 100 ms blocks are the tone, and the level is the median block's.
        EXPECT_GE(audiotest::ToneBlocks(mono, 1000.0, 48000), 0.8) << InfoOf(d.form).key;
        const double db = 20 * std::log10(MedianBlockRms(mono) / level);
        std::printf("%s: %zu bytes, level %+.2f dB\n", InfoOf(d.form).key, got[d.form].size(), db);
        EXPECT_NEAR(db, 0.0, d.form == SoundForm::Lpcm ? 1.0 : 0.3) << InfoOf(d.form).key;
        if (d.form == SoundForm::Lpcm) {
            level = MedianBlockRms(mono);
        }
    }
    std::filesystem::remove_all(dir);
}

// Ten listeners on two forms: one capture, two encoders, every listener fed; the encoders
// end with their forms' last listeners, the capture with the last of all.
TEST(CSoundHub, TenListenersOnTwoFormsShareOneCaptureAndTwoEncoders) {
    CSoundHub hub([] { return std::make_unique<ToneSource>(1.0); });
    std::vector<std::unique_ptr<CSoundHub::Listener>> listeners;
    for (int i = 0; i < 10; ++i) {
        listeners.push_back(hub.Open(i % 2 == 0 ? SoundForm::Mp3 : SoundForm::Flac));
        ASSERT_TRUE(listeners.back());
    }
    EXPECT_EQ(hub.CapturesStarted(), 1u);
    EXPECT_EQ(hub.EncodersMade(), 2u);
    EXPECT_EQ(hub.EncodersRunning(), 2u);
    EXPECT_EQ(hub.Listeners(), 10u);
    std::vector<std::vector<uint8_t>> got(listeners.size());
    const auto end = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < end) {
        for (size_t i = 0; i < listeners.size(); ++i) {
            listeners[i]->Read(got[i], 10);
        }
    }
    // Listeners of one form get the same bytes (those that joined later, a little less).
    for (size_t i = 0; i < listeners.size(); ++i) {
        EXPECT_GT(got[i].size(), 10000u) << i;
        EXPECT_EQ(listeners[i]->DroppedChunks(), 0u);
    }
    for (size_t i = 0; i < listeners.size(); i += 2) {
        listeners[i].reset(); // every MP3 listener
    }
    EXPECT_EQ(hub.EncodersRunning(), 1u);
    listeners.clear();
    EXPECT_EQ(hub.EncodersRunning(), 0u);
    // A later listener starts a new capture.
    auto again = hub.Open(SoundForm::Wav);
    ASSERT_TRUE(again);
    EXPECT_EQ(hub.CapturesStarted(), 2u);
}

// A listener that never reads loses chunks once its queue is full; one that reads gets
// every chunk meanwhile.
TEST(CSoundHub, ASlowListenerDropsWithoutHoldingUpTheOthers) {
    CSoundHub hub([] { return std::make_unique<ToneSource>(20.0); });
    auto slow = hub.Open(SoundForm::Lpcm);
    auto quick = hub.Open(SoundForm::Lpcm);
    ASSERT_TRUE(slow && quick);
    std::vector<uint8_t> got;
    // Twice the slow queue's span of capture, at twenty times the real pace.
    const size_t want = 2 * CSoundHub::kQueueChunks * 960 * 4;
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (got.size() < want && Clock::now() < end) {
        quick->Read(got, 50);
    }
    EXPECT_GE(got.size(), want);
    EXPECT_EQ(quick->DroppedChunks(), 0u);
    EXPECT_GT(slow->DroppedChunks(), 0u);
    std::vector<uint8_t> late;
    slow->Read(late, 0);
    EXPECT_EQ(late.size(), CSoundHub::kQueueChunks * 960 * 4);
}

// Silence keeps each stream flowing at its rate: with no capture at all, and (in the test
// bed) with a capture of a quiet computer.
TEST(CSoundHub, SilenceFlowsAtTheRealTimeRate) {
    struct Case {
        const char* name;
        bool needsPulse;
        CSoundHub::SourceFactory factory;
    };
    const Case cases[] = {
        {"no capture", false, [] { return std::make_unique<DeadSource>(); }},
        {"quiet computer", true, {}},
    };
    for (const Case& c : cases) {
        if (c.needsPulse && std::getenv("PULSE_SERVER") == nullptr) {
            continue;
        }
        CSoundHub hub(c.factory);
        auto pcm = hub.Open(SoundForm::Lpcm);
        auto mp3 = hub.Open(SoundForm::Mp3);
        ASSERT_TRUE(pcm && mp3) << c.name;
        std::vector<uint8_t> a;
        std::vector<uint8_t> b;
        // Past the start, then three seconds measured.
        const auto warm = Clock::now() + std::chrono::milliseconds(500);
        while (Clock::now() < warm) {
            pcm->Read(a, 10);
            mp3->Read(b, 10);
        }
        a.clear();
        b.clear();
        const auto start = Clock::now();
        while (Clock::now() - start < std::chrono::seconds(3)) {
            pcm->Read(a, 10);
            mp3->Read(b, 10);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double pcmRate = a.size() / seconds;
        const double mp3Rate = b.size() * 8 / seconds;
        std::printf("%s: L16 %.0f bytes/s, MP3 %.0f bits/s\n", c.name, pcmRate, mp3Rate);
        EXPECT_NEAR(pcmRate, 48000.0 * 4, 48000.0 * 4 * 0.1) << c.name;
        EXPECT_NEAR(mp3Rate, 320000.0, 320000.0 * 0.1) << c.name;
        EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](uint8_t x) { return x == 0; })) << c.name;
    }
}

namespace {

// Serves one listener's bytes to the first connection on a loopback port, as an HTTP/1.0
// answer ended by closing; a stand-in for the server's route, for players to open.
class LoopbackServer {
public:
    static constexpr int kServeSeconds = 4;
    LoopbackServer(CSoundHub::Listener& listener, std::string type)
        : listener_(listener), type_(std::move(type)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~LoopbackServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(fd_);
    }
    uint16_t Port() const { return port_; }

private:
    void Serve() {
        pollfd p{fd_, POLLIN, 0};
        while (!stop_ && ::poll(&p, 1, 100) >= 0) {
            if ((p.revents & POLLIN) == 0) {
                continue;
            }
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                continue;
            }
            // The request, up to its blank line (bounded).
            std::string request;
            char buf[512];
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
                const ssize_t got = ::recv(c, buf, sizeof buf, 0);
                if (got <= 0) {
                    break;
                }
                request.append(buf, static_cast<size_t>(got));
            }
            const std::string head =
                "HTTP/1.0 200 OK\r\nContent-Type: " + type_ + "\r\nConnection: close\r\n\r\n";
            bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
            std::vector<uint8_t> bytes;
            const auto end = Clock::now() + std::chrono::seconds(kServeSeconds);
            while (ok && !stop_ && Clock::now() < end) {
                bytes.clear();
                listener_.Read(bytes, 50);
                ok = bytes.empty() || ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                                          static_cast<ssize_t>(bytes.size());
            }
            ::close(c);
        }
    }

    CSoundHub::Listener& listener_;
    std::string type_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

// GStreamer's playbin opens every form by its URL and content type alone and starts
// playing; the time it takes is printed (the start-up delay of a byte-buffering player).
TEST(CSoundHub, PlaybinPlaysEveryFormFromALoopbackAnswer) {
    CSoundHub hub([] { return std::make_unique<ToneSource>(1.0); });
    for (SoundForm f : kSoundForms) {
        auto listener = hub.Open(f);
        ASSERT_TRUE(listener);
        LoopbackServer server(*listener, hub.ContentType(f));
        ASSERT_NE(server.Port(), 0);
        const std::string uri =
            "http://127.0.0.1:" + std::to_string(server.Port()) + "/Sound" + InfoOf(f).extension;
        // The answer ends after kServeSeconds, so the player ends with it; GStreamer's own
        // clock (seconds since it started) times the moment the pipeline plays.
        const std::string playing = Shell(
            "GST_DEBUG=GST_STATES:4 GST_DEBUG_NO_COLOR=1 timeout 20 gst-launch-1.0 -q playbin "
            "uri=" +
            uri +
            " audio-sink=fakesink video-sink=fakesink 2>&1 | grep -m1 "
            "'<playbin0> completed state change to PLAYING'");
        ASSERT_FALSE(playing.empty()) << InfoOf(f).key;
        // "h:mm:ss.nnnnnnnnn ..."
        const double seconds = std::stod(playing.substr(0, playing.find(':'))) * 3600 +
                               std::stod(playing.substr(playing.find(':') + 1, 2)) * 60 +
                               std::stod(playing.substr(playing.find(':') + 4, 12));
        std::printf("%s: playbin playing after %.2f s\n", InfoOf(f).key, seconds);
    }
}
