// End to end: the real pipeline (X display, PulseAudio null sink, x264, AAC, TS muxer)
// served by the server to curl on loopback, checked by decoding what arrived.

#include "TestEnv.h"
#include "TestTools.h"
#include "config/CConfig.h"
#include "encoding/Tr101290.h"
#include "http/CHTTPServer.h"
#include "http/HttpTestKit.h"
#include "http/TestSettings.h"

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace {

using testtools::Shell;

std::vector<double> Numbers(const std::string& text) {
    std::vector<double> v;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line != "N/A") {
            v.push_back(std::stod(line));
        }
    }
    return v;
}

size_t ThreadCount() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            n += e->d_name[0] != '.';
        }
        ::closedir(d);
    }
    return n;
}

// A child process (a tone player) that ends with the test.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

// A full-screen window on the test display whose colour changes at once.
class XScreen {
public:
    XScreen() {
        for (int i = 0; i < 5 && display_ == nullptr; ++i) {
            display_ = XOpenDisplay(nullptr);
        }
    }
    ~XScreen() {
        if (display_ != nullptr) {
            if (window_ != 0) {
                XDestroyWindow(display_, window_);
            }
            XCloseDisplay(display_);
        }
    }
    bool Ok() const { return display_ != nullptr; }
    // Fills the screen with `rgb`; returns once the server has drawn it.
    void Cover(unsigned long rgb) {
        const int s = DefaultScreen(display_);
        if (window_ == 0) {
            XSetWindowAttributes a{};
            a.override_redirect = True;
            a.background_pixel = rgb;
            window_ =
                XCreateWindow(display_, RootWindow(display_, s), 0, 0, DisplayWidth(display_, s),
                              DisplayHeight(display_, s), 0, CopyFromParent, InputOutput,
                              CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
            XMapRaised(display_, window_);
        } else {
            XSetWindowBackground(display_, window_, rgb);
            XClearWindow(display_, window_);
        }
        XSync(display_, False);
    }
    // Paints a rectangle of `rgb` on the covering window; returns once the server has drawn it.
    void Paint(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
        GC gc = XCreateGC(display_, window_, 0, nullptr);
        XSetForeground(display_, gc, rgb);
        XFillRectangle(display_, window_, gc, x, y, w, h);
        XFreeGC(display_, gc);
        XSync(display_, False);
    }

private:
    Display* display_ = nullptr;
    Window window_ = 0;
};

class LiveStream : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ovlive.XXXXXX";
        dir_ = mkdtemp(tmpl);
        GetConfig()->port = 0;
        // The governor reads the whole machine's load, which other work on a test machine
        // drives; it has tests of its own with an injected load.
        GetConfig()->cpu1 = 101;
        GetConfig()->cpu2 = 101;
        GetConfig()->linger = 10;
        screenpixels_ = GetConfig()->screenpixels;
        server.bindAddress = INADDR_LOOPBACK;
        server.events = &events;
    }
    void TearDown() override {
        server.Stop();
        GetConfig()->screenpixels = screenpixels_;
        std::filesystem::remove_all(dir_);
    }
    std::string Url() const {
        return "http://127.0.0.1:" + std::to_string(server.Port()) + "/Display";
    }

    std::string dir_;
    uint32_t screenpixels_ = 0;
    CHTTPServer server;
    EventRecorder events;
};

TEST_F(LiveStream, CurlReceivesAPlayableStreamWithTheTone) {
    OV_REQUIRE_DISPLAY();
    OV_REQUIRE_PULSE();
    GetConfig()->linger = 1;
    ASSERT_TRUE(server.Start());
    const size_t baseThreads = ThreadCount();
    Child tone({"ffmpeg", "-v", "quiet", "-re", "-f", "lavfi", "-i",
                "sine=frequency=1000:sample_rate=48000", "-t", "20", "-ac", "2", "-f", "pulse",
                "default"});

    const std::string ts = dir_ + "/out.ts";
    const std::string header = dir_ + "/header.txt";
    Shell("curl -s -m 6 -D " + header + " -o " + ts + " " + Url());

    // The header, byte for byte apart from the date.
    std::ifstream h(header, std::ios::binary);
    std::string head((std::istreambuf_iterator<char>(h)), std::istreambuf_iterator<char>());
    const size_t date = head.find("Date: ");
    ASSERT_NE(date, std::string::npos) << head;
    const size_t dateEnd = head.find("\r\n", date);
    EXPECT_EQ(head.substr(0, date) + head.substr(dateEnd + 2),
              "HTTP/1.1 200 OK\r\nServer: Orvella Http server 1.0\r\nConnection: close\r\n"
              "Content-Type: video/mpeg\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_NE(head.substr(date, dateEnd - date).find(" GMT"), std::string::npos);

    // One H.264 stream of the codec frame size and one AAC stream.
    // (ffprobe lists the streams once under the program and once on their own.)
    std::string streams;
    std::istringstream listed(
        Shell("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + ts));
    for (std::string line; std::getline(listed, line);) {
        if (!line.empty() && streams.find(line + "\n") == std::string::npos) {
            streams += line + "\n";
        }
    }
    const Rect r = GetConfig()->GetCaptureRect();
    const DeviceProfile profile = GetConfig()->GetDeviceProfile("Default", 0);
    std::ostringstream expected;
    expected << "h264," << r.Width() + 2 * profile.sidebar << "," << r.Height() + 2 * profile.topbar
             << "\naac\n";
    EXPECT_EQ(streams, expected.str());

    // Video frames near the profile's rate; audio and video time stamps stay together.
    const std::vector<double> video = Numbers(Shell(
        "ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 " + ts));
    const std::vector<double> audio = Numbers(Shell(
        "ffprobe -v error -select_streams a -show_entries packet=pts_time -of csv=p=0 " + ts));
    ASSERT_GT(video.size(), 20u);
    ASSERT_GT(audio.size(), 20u);
    const double span = video.back() - video.front();
    const double rate = (video.size() - 1) / span;
    EXPECT_GT(rate, 0.5 * profile.fps) << video.size() << " frames in " << span << " s";
    EXPECT_LT(rate, 1.1 * profile.fps) << video.size() << " frames in " << span << " s";
    EXPECT_LT(std::fabs(audio.back() - video.back()), 1.0)
        << "audio ends " << audio.back() << " s, video " << video.back() << " s";
    EXPECT_LT(video.front(), 0.5);
    EXPECT_LT(audio.front(), 0.5);

    // Transport packets: sync bytes and continuity counters without gaps.
    std::ifstream in(ts, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<int, int> counters;
    size_t packets = 0;
    int gaps = 0;
    for (size_t at = 0; at + 188 <= bytes.size(); at += 188, ++packets) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        ASSERT_EQ(p[0], 0x47) << "packet " << packets;
        const int pid = ((p[1] & 0x1F) << 8) | p[2];
        if ((p[3] & 0x10) == 0 || pid == 0x1FFF) {
            continue;
        }
        const int cc = p[3] & 0x0F;
        const auto it = counters.find(pid);
        if (it != counters.end() && cc != ((it->second + 1) & 0x0F)) {
            ++gaps;
        }
        counters[pid] = cc;
    }
    EXPECT_EQ(gaps, 0);
    EXPECT_GT(packets, 100u);

    // The stream's form as a strict receiver checks it: clock, tables and time stamps.
    tr101290::Checker check;
    check.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    const tr101290::Report& form = check.Result();
    SCOPED_TRACE(form.Text());
    EXPECT_EQ(form.syncErrors + form.patErrors + form.pmtErrors + form.crcErrors, 0u);
    EXPECT_EQ(form.ccErrors, 0u);
    EXPECT_EQ(form.pcrDiscontinuity, 0u);
    EXPECT_EQ(form.ptsBeforeClock, 0u);
    EXPECT_LE(form.maxPcrGapMs, 40.0);
    EXPECT_LE(form.maxPatGapMs, 100.0);
    EXPECT_LE(form.maxPmtGapMs, 100.0);
    for (const auto& [pid, gap] : form.maxPtsGapMs) {
        EXPECT_LE(gap, 700.0) << pid;
    }

    // The tone is in the decoded sound: loud, about 1000 zero crossings up per second.
    const std::string pcm = Shell("ffmpeg -v quiet -i " + ts + " -vn -ac 1 -ar 48000 -f s16le -");
    const auto* s = reinterpret_cast<const int16_t*>(pcm.data());
    const size_t count = pcm.size() / 2;
    ASSERT_GT(count, 48000u);
    // The last second: the tone has long reached the sink's monitor by then.
    const size_t from = count - 48000;
    double energy = 0;
    int crossings = 0;
    for (size_t i = from; i < count; ++i) {
        energy += static_cast<double>(s[i]) * s[i];
        crossings += i > from && s[i - 1] < 0 && s[i] >= 0;
    }
    EXPECT_GT(std::sqrt(energy / 48000), 1000.0);
    EXPECT_NEAR(crossings, 1000, 100);

    // curl hung up: reported, and once the pipeline's linger time (1 s here) has passed, it
    // is stopped with no thread left behind.
    ASSERT_TRUE(events.WaitFor([&] { return events.disconnected.size() == 1; }));
    EXPECT_EQ(events.Connected(), 1u);
    for (int i = 0; i < 300 && ThreadCount() > baseThreads; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ThreadCount(), baseThreads);
}

TEST_F(LiveStream, StopWhileStreamingReturnsAndEndsThePipeline) {
    OV_REQUIRE_DISPLAY();
    OV_REQUIRE_PULSE();
    ASSERT_TRUE(server.Start());
    const size_t baseThreads = ThreadCount();
    TestClient client(server.Port());
    client.Send("GET /Display HTTP/1.1\r\nUser-Agent: Test\r\n\r\n");
    EXPECT_EQ(client.ReadHeader().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(client.ReadAll(188 * 100).size(), 188u * 100);
    std::thread reader([&] { client.ReadAll(); });
    EXPECT_TRUE(server.Stop());
    reader.join();
    EXPECT_TRUE(client.ClosedByPeer());
    EXPECT_EQ(server.ClientCount(), 0u);
    EXPECT_EQ(ThreadCount(), baseThreads - 2); // the accept and helper threads are gone too
}

TEST_F(LiveStream, PipelineThreadsCarryTheirNames) {
    OV_REQUIRE_DISPLAY();
    OV_REQUIRE_PULSE();
    ASSERT_TRUE(server.Start());
    TestClient client(server.Port());
    client.Send("GET /Display HTTP/1.1\r\n\r\n");
    ASSERT_EQ(client.ReadHeader().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    ASSERT_FALSE(client.ReadAll(188 * 100).empty());
    std::set<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    for (const char* name :
         {"ov-accept", "ov-reap", "ov-capture", "ov-audio", "ov-timer", "ov-live", "ov-linger"}) {
        EXPECT_EQ(names.count(name), 1u) << name;
    }
}

} // namespace

namespace {

// The first 8-bit picture of `size` bytes whose mean is above `level`.
bool FirstBrightPicture(const std::string& raw, size_t size, int level, size_t& index) {
    for (index = 0; (index + 1) * size <= raw.size(); ++index) {
        long sum = 0;
        for (size_t i = 0; i < size; ++i) {
            sum += static_cast<uint8_t>(raw[index * size + i]);
        }
        if (sum / static_cast<long>(size) > level) {
            return true;
        }
    }
    return false;
}

// Polls `done` every 100 ms for at most `seconds`.
bool WaitUntil(const std::function<bool()>& done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// The span of the sound's time stamps in a stream being written; 0 before any.
double AudioSeconds(const std::string& ts) {
    const std::vector<double> times = Numbers(Shell(
        "ffprobe -v quiet -select_streams a -show_entries packet=pts_time -of csv=p=0 " + ts));
    return times.empty() ? 0 : times.back() - times.front();
}

// Something records from the sound server (the live pipeline's capture of the monitor).
bool Recording() {
    return !Shell("pactl list short source-outputs 2>/dev/null").empty();
}

// The first 16-bit sample louder than `level`.
bool FirstLoudSample(const std::string& raw, int level, size_t& index) {
    for (index = 0; (index + 1) * 2 <= raw.size(); ++index) {
        int16_t s = 0;
        std::memcpy(&s, raw.data() + index * 2, 2);
        if (std::abs(s) > level) {
            return true;
        }
    }
    return false;
}

} // namespace

// The sound forms a profile can ask for, each checked for lip sync end to end.
struct LipSyncCase {
    const char* name;
    const char* agent; // the User-Agent that picks the profile
    const char* codec; // as ffprobe names the sound stream
};

void PrintTo(const LipSyncCase& c, std::ostream* os) {
    *os << c.name;
}

class LipSync : public LiveStream, public ::testing::WithParamInterface<LipSyncCase> {};

INSTANTIATE_TEST_SUITE_P(SoundCodecs, LipSync,
                         ::testing::Values(LipSyncCase{"AAC", "Test", "aac"},
                                           LipSyncCase{"AC3", "Ac3SoundAgent", "ac3"}),
                         [](const ::testing::TestParamInfo<LipSyncCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_P(LipSync, ClickDecodesWithin40MsOfTheFlashsPictures) {
    OV_REQUIRE_DISPLAY();
    OV_REQUIRE_PULSE();
    GetConfig()->full = true;
    XScreen screen;
    ASSERT_TRUE(screen.Ok());
    screen.Cover(0x000000);
    // A player on the null sink, started before the moment so that the click needs only
    // to be written: a short latency and nothing queued ahead of it.
    FILE* player = ::popen("pacat --raw --format=s16le --rate=48000 --channels=1 "
                           "--latency-msec=10 2>/dev/null",
                           "w");
    ASSERT_NE(player, nullptr);
    std::vector<int16_t> click(4800); // 100 ms of a loud 1 kHz tone
    for (size_t i = 0; i < click.size(); ++i) {
        click[i] = static_cast<int16_t>(20000 * std::sin(2 * M_PI * 1000 * i / 48000.0));
    }
    ASSERT_TRUE(server.Start());
    const std::string ts = dir_ + "/sync.ts";
    auto fetch = std::make_unique<Child>(std::vector<std::string>{
        "curl", "-s", "-m", "120", "-A", GetParam().agent, "-o", ts, Url()});
    // The flash waits for the proof that the stream runs and its sound has settled: the
    // server records from the sink's monitor, and four seconds of sound have arrived (the
    // capture takes up the monitor's first-data delay over its first seconds; counted in
    // stream time, so a slow machine waits longer).
    ASSERT_TRUE(WaitUntil([&] { return Recording() && AudioSeconds(ts) >= 4.0; }, 60))
        << "no sound recorded and streamed";
    const double before = AudioSeconds(ts);
    std::fwrite(click.data(), 2, click.size(), player);
    std::fflush(player);
    screen.Cover(0xFFFFFF);
    // Two seconds of stream past the flash hold both the picture and the click.
    ASSERT_TRUE(WaitUntil([&] { return AudioSeconds(ts) >= before + 2.0; }, 30));
    fetch.reset();
    ::pclose(player);

    ASSERT_EQ(Shell("ffprobe -v error -select_streams a -show_entries stream=codec_name -of "
                    "csv=p=0 " +
                    ts + " | head -n 1"),
              std::string(GetParam().codec) + "\n");

    // The picture: the first frame whose 8×8 thumbnail is bright.
    const std::vector<double> frameTimes = Numbers(
        Shell("ffprobe -v error -select_streams v -show_entries frame=pts_time -of csv=p=0 " + ts));
    const std::string thumbs = Shell("ffmpeg -v error -i " + ts +
                                     " -map 0:v -fps_mode passthrough -vf scale=8:8,format=gray "
                                     "-f rawvideo - 2>/dev/null");
    size_t frame = 0;
    ASSERT_TRUE(FirstBrightPicture(thumbs, 64, 128, frame))
        << thumbs.size() << " bytes of thumbnails";
    ASSERT_LT(frame, frameTimes.size());
    // The sound: the first loud sample, timed from the first audio frame's time stamp.
    const std::vector<double> audioTimes = Numbers(Shell(
        "ffprobe -v error -select_streams a -show_entries packet=pts_time -of csv=p=0 " + ts));
    const std::string pcm =
        Shell("ffmpeg -v error -i " + ts + " -map 0:a -ac 1 -ar 48000 -f s16le - 2>/dev/null");
    size_t sample = 0;
    ASSERT_TRUE(FirstLoudSample(pcm, 8000, sample));
    ASSERT_FALSE(audioTimes.empty());
    ASSERT_GT(frame, 0u) << "the stream should start dark";
    // The flash happened after the last dark picture was taken and before the first bright
    // one: the click belongs in that span. On a busy machine the frame rate drops and the
    // span widens, which is the capture's truth, not a fault of the stamps.
    const double lastDark = frameTimes[frame - 1];
    const double picture = frameTimes[frame];
    const double sound = audioTimes.front() + sample / 48000.0;
    std::printf("lip sync (%s): flash between %.3f and %.3f s, sound %.3f s, later by %+.0f ms\n",
                GetParam().name, lastDark, picture, sound, (sound - picture) * 1000);
    EXPECT_GE(sound, lastDark - 0.040);
    EXPECT_LE(sound, picture + 0.040);
}

TEST_F(LiveStream, FfmpegDecodesHalfAMinuteWithoutAWarning) {
    OV_REQUIRE_DISPLAY();
    OV_REQUIRE_PULSE();
    ASSERT_TRUE(server.Start());
    Child clock({"xclock", "-update", "1"});
    const std::string ts = dir_ + "/long.ts";
    // OV_LIVE_SECONDS lengthens the run for a measurement (ten minutes: 600).
    const char* seconds = std::getenv("OV_LIVE_SECONDS");
    Shell("curl -s -m " + std::string(seconds != nullptr ? seconds : "30") + " -o " + ts + " " +
          Url());
    EXPECT_EQ(Shell("ffmpeg -nostdin -v warning -i " + ts + " -f null - 2>&1"), "");
    // GStreamer's demuxer, parser and decoder have nothing to say either (a still clock face
    // between its ticks goes out as repeated pictures that the encoder never saw).
    EXPECT_EQ(Shell("GST_DEBUG=tsdemux:2,h264parse:2,codecparsers_h264:2,libav:2,videodecoder:2 "
                    "GST_DEBUG_NO_COLOR=1 gst-launch-1.0 -q filesrc location=" +
                    ts + " ! tsdemux ! h264parse ! avdec_h264 ! fakesink 2>&1"),
              "");
    std::printf("decoded %s\n", Shell("ffprobe -v error -show_entries format=duration "
                                      "-of csv=p=0 " +
                                      ts)
                                    .c_str());
}

namespace {

// One answer as a renderer sees it: the header, and the body bytes (de-chunked when the
// answer was chunked).
struct Answer {
    std::string header;
    std::string body;
    bool wellFramed = true;
};

// Sends `request` on `client` and reads the answer: at most `limit` body bytes (framing not
// counted) or until the server closes.
Answer Exchange(TestClient& client, const std::string& request, size_t limit) {
    Answer a;
    client.Send(request);
    a.header = client.ReadHeader();
    if (request.rfind("HEAD ", 0) == 0) {
        return a;
    }
    const std::string length = HeaderValue(a.header, "Content-Length");
    const bool chunked = HeaderValue(a.header, "Transfer-Encoding") == "chunked";
    size_t want = limit;
    if (!length.empty()) {
        want = std::min<size_t>(limit, std::stoull(length));
    }
    std::string raw;
    for (;;) {
        raw += client.ReadAll(chunked ? 65536 : want - raw.size());
        if (!chunked) {
            a.body = raw;
            break;
        }
        bool ended = false;
        a.wellFramed = Dechunk(raw, a.body, ended);
        if (!a.wellFramed || ended || a.body.size() >= want || client.ClosedByPeer()) {
            break;
        }
    }
    return a;
}

int StatusCode(const std::string& header) {
    return header.size() > 12 ? std::atoi(header.c_str() + 9) : 0;
}

} // namespace

// What TVs and players are documented to send, each with the User-Agent such a device
// sends, answered by the real pipeline: never 416 or 5xx, and what is served decodes.
TEST_F(LiveStream, TvRequestPatternsAreAnsweredAndDecode) {
    OV_REQUIRE_DISPLAY();
    OV_REQUIRE_PULSE();
    ASSERT_TRUE(server.Start());
    constexpr size_t kProbe = 16 * 1024;
    constexpr size_t kPlay = 400 * 1024;
    struct Step {
        std::string request;
        size_t read;        // body bytes to read
        bool newConnection; // else the previous step's connection (keep-alive)
        int pauseMsBefore;
        bool keepOpen; // this connection stays open until the row ends
    };
    struct Row {
        const char* device;
        std::vector<Step> steps;
    };
    const auto get = [](const std::string& path, const std::string& agent,
                        const std::string& extra = "", const char* version = "1.1") {
        return "GET " + path + " HTTP/" + version + "\r\nHost: 127.0.0.1\r\nUser-Agent: " + agent +
               "\r\n" + extra + "\r\n";
    };
    const std::string samsung = "SEC_HHP_[TV] Samsung Q6 Series (55)/1.0";
    const std::string lg = "Linux/3.10.19-32.afro.4 UPnP/1.0 LGE WebOS TV LGE_DLNA_SDK/1.6.0";
    const std::string sony = "Linux/2.6 UPnP/1.0 KDL-32EX720/1.7 DLNADOC/1.50";
    const std::string kodi = "Kodi/20.0 (X11; Linux x86_64) Debian/12 App_Bitness/64";
    const std::string panasonic = "Panasonic MIL DLNA CP UPnP/1.0 DLNADOC/1.50";
    const std::string xbox = "NSPlayer/12.00.19041.1 WMFSDK/12.00.19041.1";
    const std::string ps4 = "libhttp/6.02 (PlayStation 4)";
    const Row rows[] = {
        {"HEAD then GET, one connection",
         {{"HEAD /Display.ts HTTP/1.1\r\nUser-Agent: " + samsung +
               "\r\ngetcontentFeatures.dlna.org: 1\r\nConnection: keep-alive\r\n\r\n",
           0, true, 0, false},
          {get("/Display.ts", samsung,
               "getcontentFeatures.dlna.org: 1\r\ntransferMode.dlna.org: Streaming\r\n"
               "Connection: keep-alive\r\n"),
           kPlay, false, 0, false}}},
        {"probe 16 KB, hang up, reconnect",
         {{get("/Display.ts", lg), kProbe, true, 0, false},
          {get("/Display.ts", lg), kPlay, true, 0, false}}},
        {"two GETs 0.8 s apart, the second with Connection: close",
         {{get("/Display", sony), kProbe, true, 0, true},
          {get("/Display", sony, "Connection: close\r\n"), kPlay, true, 800, false}}},
        {"Range bytes=0-1",
         {{get("/Display", kodi, "Range: bytes=0-1\r\n"), kPlay, true, 0, false}}},
        {"Range near 2^63",
         {{get("/Display", panasonic, "Range: bytes=9223372036854775800-\r\n"), kPlay, true, 0,
           false}}},
        {"Range with TimeSeekRange",
         {{get("/Display", xbox, "Range: bytes=0-\r\nTimeSeekRange.dlna.org: npt=10.000-\r\n"),
           kPlay, true, 0, false}}},
        {"HTTP/1.0", {{get("/Display.ts", ps4, "", "1.0"), kPlay, true, 0, false}}},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.device);
        // Each row plays another device on the same loopback address: the one before has
        // hung up, and its places come back once its pipelines are gone.
        for (int i = 0; i < 500 && server.LiveStreamCount() != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::vector<std::unique_ptr<TestClient>> open;
        std::unique_ptr<TestClient> client;
        const uint64_t startedBefore = server.Pipelines().StartedCount();
        for (const Step& step : row.steps) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step.pauseMsBefore));
            if (step.newConnection || !client) {
                if (client) {
                    open.push_back(std::move(client));
                }
                client = std::make_unique<TestClient>(server.Port());
            }
            const Answer a = Exchange(*client, step.request, step.read);
            SCOPED_TRACE(step.request + a.header);
            const int status = StatusCode(a.header);
            ASSERT_TRUE(status == 200 || status == 206) << status;
            EXPECT_TRUE(a.wellFramed);
            if (step.request.find("getcontentFeatures.dlna.org: 1") != std::string::npos) {
                EXPECT_NE(HeaderValue(a.header, "contentFeatures.dlna.org"), "");
                EXPECT_EQ(HeaderValue(a.header, "transferMode.dlna.org"), "Streaming");
            }
            if (step.request.rfind("HEAD ", 0) == 0) {
                EXPECT_EQ(HeaderValue(a.header, "Content-Length"), "");
                continue;
            }
            if (status == 206) {
                // Only a fixed-length answer has ranges: exactly the bytes it announced.
                EXPECT_EQ(std::to_string(a.body.size()), HeaderValue(a.header, "Content-Length"));
                continue;
            }
            ASSERT_GE(a.body.size(), step.read);
            if (step.read < kPlay) {
                if (!step.keepOpen) {
                    client->Close();
                    client.reset();
                }
                continue;
            }
            // The stream from its first byte: tables, packets, and a picture ffprobe finds.
            tr101290::Checker check;
            check.Feed(reinterpret_cast<const uint8_t*>(a.body.data()), a.body.size());
            const tr101290::Report& form = check.Result();
            EXPECT_EQ(form.syncErrors + form.patErrors + form.pmtErrors + form.ccErrors, 0u)
                << form.Text();
            const std::string ts = dir_ + "/pattern" + std::to_string(n++) + ".ts";
            std::ofstream(ts, std::ios::binary) << a.body;
            EXPECT_NE(Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + ts)
                          .find("h264"),
                      std::string::npos);
        }
        // A device's HEAD, probe and reconnects share one warm pipeline: at most one start-up.
        EXPECT_LE(server.Pipelines().StartedCount(), startedBefore + 1);
    }
}

namespace {

// The first video packet of `ts` as ffprobe reports it: "K" when it is a key frame.
std::string FirstVideoFlags(const std::string& ts) {
    const std::string out =
        Shell("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 " + ts +
              " | head -n 1");
    return out.substr(0, out.find_first_of("\r\n"));
}

// Checks one connection's body as a strict receiver would, from its first byte.
void ExpectCleanFromFirstByte(const std::string& body, const std::string& ts, bool gstreamer) {
    ASSERT_GT(body.size(), 188u * 100);
    tr101290::Checker check;
    check.Feed(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    const tr101290::Report& form = check.Result();
    SCOPED_TRACE(form.Text());
    EXPECT_EQ(form.syncErrors + form.patErrors + form.pmtErrors + form.crcErrors, 0u);
    EXPECT_EQ(form.ccErrors, 0u);
    EXPECT_EQ(form.pcrDiscontinuity, 0u);
    EXPECT_EQ(form.ptsBeforeClock, 0u);
    // Tables first, then a key frame: the body starts with the PAT.
    EXPECT_EQ(static_cast<uint8_t>(body[0]), 0x47);
    EXPECT_EQ(((static_cast<uint8_t>(body[1]) & 0x1F) << 8) | static_cast<uint8_t>(body[2]), 0);
    std::ofstream(ts, std::ios::binary) << body;
    EXPECT_EQ(FirstVideoFlags(ts).substr(0, 1), "K");
    // Cut off mid-stream, the last access unit may be incomplete: only warnings before it
    // would count, so the decoders read the whole chunks they got.
    EXPECT_EQ(Shell("ffmpeg -nostdin -v warning -i " + ts + " -f null - 2>&1"), "");
    if (gstreamer) {
        EXPECT_EQ(Shell("GST_DEBUG=tsdemux:2,h264parse:2,libav:2,videodecoder:2 "
                        "GST_DEBUG_NO_COLOR=1 gst-launch-1.0 -q filesrc location=" +
                        ts + " ! tsdemux ! h264parse ! avdec_h264 ! fakesink 2>&1"),
                  "");
    }
}

// A reader of the live stream on HTTP/1.0 (the bare transport stream) on a thread.
class Reader {
public:
    Reader(uint16_t port, const std::string& path, const std::string& agent, size_t bytes,
           uint32_t from = 0)
        : client_(port, 0, from) {
        client_.Send("GET " + path + " HTTP/1.0\r\nUser-Agent: " + agent + "\r\n\r\n");
        thread_ = std::thread([this, bytes] {
            header_ = client_.ReadHeader();
            body_ = client_.ReadAll(bytes);
        });
    }
    ~Reader() { Join(); }
    void Join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    const std::string& Header() {
        Join();
        return header_;
    }
    const std::string& Body() {
        Join();
        // Whole packets only: the read stopped at a byte count.
        body_.resize(body_.size() - body_.size() % 188);
        return body_;
    }

private:
    TestClient client_;
    std::thread thread_;
    std::string header_;
    std::string body_;
};

} // namespace

// Two, then four, connections of one profile read one pipeline, each a clean stream from
// its first byte; one pipeline was started for all of them.
TEST_F(LiveStream, ConnectionsShareOnePipelineAndEachStartsClean) {
    OV_REQUIRE_DISPLAY();
    OV_REQUIRE_PULSE();
    ASSERT_TRUE(server.Start());
    Child clock({"xclock", "-update", "1"});
    constexpr size_t kBytes = 1200 * 1024;
    std::vector<std::unique_ptr<Reader>> readers;
    readers.push_back(std::make_unique<Reader>(server.Port(), "/Display.ts", "Some TV", kBytes));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    readers.push_back(std::make_unique<Reader>(server.Port(), "/Display.ts", "Other TV", kBytes,
                                               INADDR_LOOPBACK + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    for (uint32_t i = 2; i < 4; ++i) {
        readers.push_back(std::make_unique<Reader>(
            server.Port(), "/Display.ts", "TV " + std::to_string(i), kBytes, INADDR_LOOPBACK + i));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    EXPECT_EQ(server.Pipelines().PipelineCount(), 1u);
    for (size_t i = 0; i < readers.size(); ++i) {
        SCOPED_TRACE("reader " + std::to_string(i));
        EXPECT_EQ(readers[i]->Header().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        ExpectCleanFromFirstByte(readers[i]->Body(), dir_ + "/r" + std::to_string(i) + ".ts",
                                 i == 0 || i == 3);
    }
    EXPECT_EQ(server.Pipelines().StartedCount(), 1u);
}

// A renderer that comes back within the linger time finds its pipeline running; after the
// linger time the pipeline ends, and the next renderer starts a new one. A profile whose
// bytes differ gets a pipeline of its own.
TEST_F(LiveStream, PipelineLingersForARejoinAndEndsAfter) {
    OV_REQUIRE_DISPLAY();
    OV_REQUIRE_PULSE();
    GetConfig()->linger = 2;
    ASSERT_TRUE(server.Start());
    CLivePipelineRegistry& pipelines = server.Pipelines();
    {
        Reader first(server.Port(), "/Display.ts", "Some TV", 100 * 1024);
        ASSERT_EQ(first.Body().size() / 188, 100u * 1024 / 188);
    }
    // Back within the linger time: no new start-up, a clean stream at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(pipelines.PipelineCount(), 1u);
    {
        Reader again(server.Port(), "/Display.ts", "Some TV", 300 * 1024);
        ExpectCleanFromFirstByte(again.Body(), dir_ + "/again.ts", false);
    }
    EXPECT_EQ(pipelines.StartedCount(), 1u);
    // Another profile's bytes differ: a second pipeline beside the first.
    {
        Reader shared(server.Port(), "/Display.ts", "Some TV", 100 * 1024);
        Reader other(server.Port(), "/Display.ts", "EmptyMuxAgent", 100 * 1024,
                     INADDR_LOOPBACK + 5);
        EXPECT_EQ(other.Header().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        shared.Join();
        EXPECT_EQ(pipelines.PipelineCount(), 2u);
        EXPECT_EQ(pipelines.StartedCount(), 2u);
    }
    // Past the linger time both end.
    for (int i = 0; i < 100 && pipelines.PipelineCount() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(pipelines.PipelineCount(), 0u);
    Reader late(server.Port(), "/Display.ts", "Some TV", 100 * 1024);
    EXPECT_EQ(late.Header().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(pipelines.StartedCount(), 3u);
}

// A peer that reads a few kilobytes a second cannot keep its place: it falls behind the
// live edge, skips to key frames, and after a bounded time its connection is closed, while
// a fast reader of the same pipeline gets every frame.
TEST_F(LiveStream, SlowReaderGivesUpItsPlaceWhileAFastOneGetsEveryFrame) {
    OV_REQUIRE_DISPLAY();
    OV_REQUIRE_PULSE();
    GetConfig()->screenpixels = 256 * 1024; // the send buffer the server asks for
    ASSERT_TRUE(server.Start());
    Child clock({"xclock", "-update", "1"});
    TestClient slow(server.Port(), 16 * 1024, INADDR_LOOPBACK + 7);
    slow.Send("GET /Display.ts HTTP/1.0\r\nUser-Agent: Some TV\r\n\r\n");
    ASSERT_EQ(slow.ReadHeader().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    std::atomic<bool> slowDone{false};
    std::string fastBody;
    std::thread fast([&] {
        TestClient client(server.Port(), 0, INADDR_LOOPBACK + 8);
        client.Send("GET /Display.ts HTTP/1.0\r\nUser-Agent: Some TV\r\n\r\n");
        client.ReadHeader();
        while (!slowDone) {
            fastBody += client.ReadAll(256 * 1024);
        }
    });
    // 20 KB/s, for at most 70 s.
    const auto start = std::chrono::steady_clock::now();
    std::string slowBody;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(70)) {
        const std::string got = slow.ReadAll(2048);
        slowBody += got;
        if (got.empty() || slow.ClosedByPeer()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    slowDone = true;
    fast.join();
    EXPECT_TRUE(slow.ClosedByPeer()) << "still served after " << seconds << " s";
    EXPECT_LT(seconds, 55.0);
    std::printf("slow reader closed after %.1f s\n", seconds);
    // What the slow reader did get was well formed: its own counters, a flagged clock jump.
    slowBody.resize(slowBody.size() - slowBody.size() % 188);
    tr101290::Checker slowCheck;
    slowCheck.Feed(reinterpret_cast<const uint8_t*>(slowBody.data()), slowBody.size());
    EXPECT_EQ(slowCheck.Result().syncErrors + slowCheck.Result().ccErrors, 0u)
        << slowCheck.Result().Text();
    // The fast reader: every frame, no gap.
    fastBody.resize(fastBody.size() - fastBody.size() % 188);
    tr101290::Checker check;
    check.Feed(reinterpret_cast<const uint8_t*>(fastBody.data()), fastBody.size());
    const tr101290::Report& form = check.Result();
    SCOPED_TRACE(form.Text());
    EXPECT_EQ(form.syncErrors + form.ccErrors + form.pcrDiscontinuity, 0u);
    for (const auto& [pid, gap] : form.maxPtsGapMs) {
        EXPECT_LE(gap, 700.0) << pid;
    }
}

namespace {

// A reader of the live stream that keeps reading until told to stop; its body so far can be
// looked at meanwhile.
class OpenReader {
public:
    OpenReader(uint16_t port, const std::string& path, const std::string& agent, uint32_t from)
        : client_(port, 0, from) {
        client_.Send("GET " + path + " HTTP/1.0\r\nUser-Agent: " + agent + "\r\n\r\n");
        thread_ = std::thread([this] {
            const std::string header = client_.ReadHeader();
            {
                std::lock_guard lock(mutex_);
                header_ = header;
            }
            while (!stop_) {
                const std::string got = client_.ReadAll(4096);
                if (got.empty()) {
                    break;
                }
                std::lock_guard lock(mutex_);
                if (body_.size() < kMaxBody) { // then read on and drop: the stream keeps going
                    body_ += got;
                }
            }
        });
    }
    ~OpenReader() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::string Header() {
        std::lock_guard lock(mutex_);
        return header_;
    }
    std::string Body() {
        std::lock_guard lock(mutex_);
        return body_;
    }

private:
    static constexpr size_t kMaxBody = 32u << 20;
    TestClient client_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string header_;
    std::string body_;
};

// The picture sizes of the first and the last decoded frame of `ts`, as "WxH WxH".
std::string FirstAndLastSize(const std::string& body, const std::string& ts) {
    std::ofstream(ts, std::ios::binary) << body;
    const std::string out = Shell("ffprobe -v error -select_streams v -show_entries "
                                  "frame=width,height -of csv=p=0:s=x " +
                                  ts + " 2>/dev/null | sed -n 's/x*$//;1p;$p' | tr '\\n' ' '");
    return out.substr(0, out.find_last_not_of(' ') + 1);
}

// The last picture's brightness in three columns, left to right ("0 0 255").
std::string LastPictureColumns(const std::string& body, const std::string& ts) {
    std::ofstream(ts, std::ios::binary) << body;
    const std::string gray = Shell("ffmpeg -v error -i " + ts +
                                   " -map 0:v -vf scale=3:1,format=gray -f rawvideo - 2>/dev/null");
    if (gray.size() < 3) {
        return "none";
    }
    const auto at = [&](size_t i) {
        return std::to_string(static_cast<uint8_t>(gray[gray.size() - 3 + i]) > 128 ? 255 : 0);
    };
    return at(0) + " " + at(1) + " " + at(2);
}

} // namespace

// A new capture rectangle reaches every running pipeline: two profiles (two pipelines, one
// of them read by two connections) each show the new portion on the streams already playing
// (scaled into the picture size each stream started with), and a connection that joins
// afterwards finds its pipeline by the new settings.
TEST_F(LiveStream, CaptureRectangleChangeReachesEveryPipeline) {
    OV_REQUIRE_DISPLAY();
    OV_REQUIRE_PULSE();
    CConfig* config = GetConfig();
    const bool full = config->full;
    const Rect selection = config->GetSelectRect();
    config->full = false;
    config->SetSelectRect(0, 0, 512, 288);
    // Dark in the first portion; the third added on the right by the new one is white.
    XScreen screen;
    ASSERT_TRUE(screen.Ok());
    screen.Cover(0x000000);
    screen.Paint(512, 0, 256, 432, 0xFFFFFF);
    ASSERT_TRUE(server.Start());
    // Default in 188-byte packets, twice; a profile whose packets are 192 bytes.
    std::vector<std::unique_ptr<OpenReader>> readers;
    readers.push_back(
        std::make_unique<OpenReader>(server.Port(), "/Display.ts", "Some TV", INADDR_LOOPBACK + 1));
    readers.push_back(std::make_unique<OpenReader>(server.Port(), "/Display.ts", "Other TV",
                                                   INADDR_LOOPBACK + 2));
    readers.push_back(std::make_unique<OpenReader>(server.Port(), "/Display", "DlnaAlwaysAgent",
                                                   INADDR_LOOPBACK + 3));
    const auto enough = [&](size_t bytes) {
        for (int i = 0; i < 200; ++i) {
            bool all = true;
            for (auto& r : readers) {
                all = all && r->Body().size() >= bytes;
            }
            if (all) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    ASSERT_TRUE(enough(100 * 1024));
    EXPECT_EQ(server.Pipelines().PipelineCount(), 2u);
    EXPECT_EQ(server.Pipelines().StartedCount(), 2u);

    std::vector<size_t> marks;
    for (size_t i = 0; i < readers.size(); ++i) {
        const std::string before = readers[i]->Body();
        marks.push_back(before.size());
        EXPECT_EQ(FirstAndLastSize(before, dir_ + "/b" + std::to_string(i) + ".ts"),
                  "512x288 512x288")
            << "reader " << i;
        EXPECT_EQ(LastPictureColumns(before, dir_ + "/b" + std::to_string(i) + ".ts"), "0 0 0")
            << "reader " << i;
    }
    config->SetSelectRect(0, 0, 768, 432);
    config->NotifyChanged();
    // Each stream shows the new portion within a bounded time (its right third white) and
    // keeps its size: what came after the change, a few MB at most, decoded from its first
    // key frame.
    constexpr size_t kLookAt = 4u << 20;
    std::vector<std::string> columns(readers.size());
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        bool all = true;
        for (size_t i = 0; i < readers.size(); ++i) {
            const std::string after = readers[i]->Body().substr(marks[i], kLookAt);
            columns[i] = LastPictureColumns(after, dir_ + "/a" + std::to_string(i) + ".ts");
            all = all && columns[i] == "0 0 255";
        }
        if (all) {
            break;
        }
    }
    for (size_t i = 0; i < readers.size(); ++i) {
        EXPECT_EQ(columns[i], "0 0 255") << "reader " << i;
        const std::string after = readers[i]->Body().substr(marks[i], kLookAt);
        EXPECT_EQ(FirstAndLastSize(after, dir_ + "/s" + std::to_string(i) + ".ts"),
                  "512x288 512x288")
            << "reader " << i;
    }
    // The settings moved both pipelines' output: a joining reader still shares its profile's.
    {
        Reader late(server.Port(), "/Display.ts", "Late TV", 100 * 1024, INADDR_LOOPBACK + 4);
        EXPECT_EQ(late.Header().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << late.Header();
        EXPECT_EQ(LastPictureColumns(late.Body(), dir_ + "/late.ts"), "0 0 255");
    }
    EXPECT_EQ(server.Pipelines().StartedCount(), 2u);
    for (auto& r : readers) {
        r->Stop();
        const std::string header = r->Header();
        EXPECT_EQ(header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << header;
    }
    config->full = full;
    config->SetSelectRect(selection.left, selection.top, selection.right, selection.bottom);
}
