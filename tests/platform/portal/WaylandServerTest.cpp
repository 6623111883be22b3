// orvella-server on a Wayland desktop: the screen comes through the ScreenCast portal and
// PipeWire. Runs inside scripts/wayland-bed (sway with the wlroots portal, or mutter with
// GNOME's, whose dialog bed-accept answers); skipped elsewhere. Every check decodes the
// stream a renderer receives.

#include "TestTools.h"
#include "apps/ServerProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testtools::Shell;

// The bed's monitor, and so the size of every picture of a stream that starts on it.
constexpr int kDesktopWidth = 1280;
constexpr int kDesktopHeight = 720;
constexpr uint32_t kBackground = 0x3366CC;
constexpr uint32_t kWindow = 0xCC3333;
// The placeholder's dark slate near its top edge.
constexpr uint32_t kPlaceholderTop = 0x1D2331;

// GET /Display on loopback, written to a file by a thread of its own until Stop.
class Recording {
public:
    Recording(uint16_t port, std::string path) : path_(std::move(path)) {
        thread_ = std::jthread([this, port](std::stop_token stop) { Run(stop, port); });
    }
    ~Recording() { Stop(); }
    void Stop() {
        thread_.request_stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    const std::string& Path() const { return path_; }

private:
    void Run(std::stop_token stop, uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::ofstream out(path_, std::ios::binary);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            timeval tv{0, 200000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            const std::string request = "GET /Display HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            std::string head;
            char buffer[65536];
            while (!stop.stop_requested()) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n == 0) {
                    break;
                }
                if (n < 0) {
                    continue; // the time-out: look at the stop request
                }
                if (head.find("\r\n\r\n") == std::string::npos) {
                    head.append(buffer, static_cast<size_t>(n));
                    const size_t end = head.find("\r\n\r\n");
                    if (end != std::string::npos) {
                        out.write(head.data() + end + 4,
                                  static_cast<std::streamsize>(head.size() - end - 4));
                    }
                    continue;
                }
                out.write(buffer, n);
            }
        }
        ::close(fd);
    }

    std::string path_;
    std::jthread thread_;
};

// Within the studio-range round trip of the encoder.
bool Near(uint32_t got, uint32_t want) {
    for (int shift : {0, 8, 16}) {
        if (std::abs(int((got >> shift) & 0xFF) - int((want >> shift) & 0xFF)) > 16) {
            return false;
        }
    }
    return true;
}

struct VideoFrame {
    double t = 0; // seconds (presentation time)
    int width = 0;
    int height = 0;
    bool placeholder = false; // the placeholder picture, not the desktop
};

// Every picture of the stream: its time and size as the decoder's showinfo filter reports
// them, and the picture shrunk to 16 x 9, where the middle of the top row tells the
// placeholder's dark slate from the desktop (and from the black bars of a picture fitted
// into another). One decoder run for both, so that they cannot count differently.
std::vector<VideoFrame> VideoFrames(const std::string& ts) {
    const std::string info = ts + ".info";
    const std::string rgb =
        Shell("ffmpeg -v info -nostats -copyts -i '" + ts +
              "' -an -fps_mode passthrough -vf showinfo,scale=16:9 -f rawvideo -pix_fmt rgb24 - "
              "2>'" +
              info + "'");
    std::vector<VideoFrame> frames;
    std::ifstream lines(info);
    for (std::string line; std::getline(lines, line);) {
        const size_t time = line.find(" pts_time:");
        const size_t size = line.find(" s:");
        VideoFrame f;
        if (line.find("Parsed_showinfo") == std::string::npos || time == std::string::npos ||
            size == std::string::npos ||
            std::sscanf(line.c_str() + time, " pts_time:%lf", &f.t) != 1 ||
            std::sscanf(line.c_str() + size, " s:%dx%d", &f.width, &f.height) != 2) {
            continue;
        }
        frames.push_back(f);
    }
    constexpr size_t kBytes = 16 * 9 * 3;
    EXPECT_EQ(rgb.size(), frames.size() * kBytes);
    for (size_t i = 0; i < frames.size() && (i + 1) * kBytes <= rgb.size(); ++i) {
        const auto* px = reinterpret_cast<const uint8_t*>(rgb.data() + i * kBytes + 8 * 3);
        frames[i].placeholder =
            Near((uint32_t(px[0]) << 16) | (uint32_t(px[1]) << 8) | px[2], kPlaceholderTop);
    }
    return frames;
}

// True when every picture has the bed monitor's size.
bool OneSize(const std::vector<VideoFrame>& frames) {
    return std::all_of(frames.begin(), frames.end(), [](const VideoFrame& f) {
        return f.width == kDesktopWidth && f.height == kDesktopHeight;
    });
}

// The first picture at or after `t` (presentation time, seconds), decoded to RGB.
struct Picture {
    int width = 0;
    int height = 0;
    std::string rgb;
    uint32_t At(int x, int y) const {
        const size_t i = (static_cast<size_t>(y) * width + x) * 3;
        if (i + 2 >= rgb.size()) {
            return 0xFFFFFFFF;
        }
        return (uint32_t(uint8_t(rgb[i])) << 16) | (uint32_t(uint8_t(rgb[i + 1])) << 8) |
               uint8_t(rgb[i + 2]);
    }
};

Picture PictureAt(const std::string& ts, double t) {
    const std::string ppm = ts + ".ppm";
    std::filesystem::remove(ppm);
    char select[64];
    std::snprintf(select, sizeof select, "select=gte(t\\,%.3f)", t);
    // Time stamps as in the stream, and the picture at its own size.
    Shell("ffmpeg -v quiet -copyts -i '" + ts + "' -an -vf '" + select +
          "' -autoscale 0 -frames:v 1 -y '" + ppm + "'");
    Picture p;
    std::ifstream in(ppm, std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic >> p.width >> p.height >> maxval;
    in.get();
    p.rgb.assign(std::istreambuf_iterator<char>(in), {});
    return p;
}

std::string Hex(uint32_t c) {
    char text[16];
    std::snprintf(text, sizeof text, "#%06X", c);
    return text;
}

class WaylandServer : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bed = std::getenv("OV_BED");
        if (bed == nullptr) {
            GTEST_SKIP() << "runs inside scripts/wayland-bed";
        }
        gnome_ = std::string(bed) == "gnome";
        char tmpl[] = "/tmp/ovwl.XXXXXX";
        home_ = ::mkdtemp(tmpl);
        ::setenv("ORVELLA_DEBUG", "1", 1);
    }
    void TearDown() override {
        server_.reset();
        if (!HasFailure()) {
            std::filesystem::remove_all(home_);
        } else {
            std::printf("kept %s\n", home_.c_str());
        }
    }

    void StartServer() {
        server_ = std::make_unique<ServerProcess>(
            home_, std::vector<std::string>{"--port", "0", "--bind", "127.0.0.1", "--no-upnp"},
            false, home_ + "/server.err");
        const std::string url = server_->ReadLine(15000);
        const size_t colon = url.rfind(':');
        ASSERT_NE(colon, std::string::npos) << url;
        port_ = static_cast<uint16_t>(std::atoi(url.c_str() + colon + 1));
    }
    std::string ServerLog() const {
        std::ifstream in(home_ + "/server.err");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Waits until the server's diagnostics contain `text` `count` times.
    bool LogShows(const std::string& text, std::chrono::milliseconds bound, size_t count = 1) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            const std::string log = ServerLog();
            size_t seen = 0;
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
                ++seen;
            }
            if (seen >= count) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // The user agrees (GNOME's dialog), then the screen is repainted once the stream runs:
    // the wlroots portal sends pictures only on damage.
    void Grant(size_t grantsBefore = 0) {
        const auto end = std::chrono::steady_clock::now() + 40s;
        while (!LogShows("Screen sharing granted", 1s, grantsBefore + 1)) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << ServerLog();
            if (gnome_) {
                Shell("bed-accept >/dev/null 2>&1");
            }
        }
        Damage();
    }
    void Damage() { Shell("for i in $(seq 15); do bed-damage; sleep 0.1; done"); }
    std::string Ts(const char* name) const { return home_ + "/" + name + ".ts"; }

    // The desktop as the bed paints it (at width × height) in the stream's last picture,
    // which has the stream's first size: a desktop of another shape is fitted into it,
    // between black bars.
    void ExpectDesktop(const std::string& ts, int width = kDesktopWidth,
                       int height = kDesktopHeight) {
        const std::vector<VideoFrame> frames = VideoFrames(ts);
        ASSERT_FALSE(frames.empty());
        const Picture p = PictureAt(ts, frames.back().t - 0.005);
        ASSERT_EQ(p.width, kDesktopWidth) << "at " << frames.back().t;
        ASSERT_EQ(p.height, kDesktopHeight) << "at " << frames.back().t;
        const double scale =
            std::min(double(kDesktopWidth) / width, double(kDesktopHeight) / height);
        const int x0 = int((kDesktopWidth - width * scale) / 2);
        const int y0 = int((kDesktopHeight - height * scale) / 2);
        const auto at = [&](int x, int y) {
            return p.At(x0 + int(x * scale), y0 + int(y * scale));
        };
        if (gnome_) {
            // A fullscreen window covers the monitor.
            EXPECT_TRUE(Near(at(640, 360), kWindow)) << Hex(at(640, 360));
            EXPECT_TRUE(Near(at(width - 40, height - 40), kWindow));
        } else {
            EXPECT_TRUE(Near(at(width - 60, height - 60), kBackground))
                << Hex(at(width - 60, height - 60));
            EXPECT_TRUE(Near(at(300, 250), kWindow)) << Hex(at(300, 250));
            EXPECT_TRUE(Near(at(60, 60), kBackground)) << Hex(at(60, 60));
        }
        if (x0 >= 8) {
            EXPECT_TRUE(Near(p.At(x0 / 2, kDesktopHeight / 2), 0)) << "a bar at the side";
        }
    }

    bool gnome_ = false;
    std::string home_;
    std::unique_ptr<ServerProcess> server_;
    uint16_t port_ = 0;
};

// First the placeholder while the portal and the user answer, then the desktop, all at the
// monitor's size; a still screen (the compositor sends nothing) keeps streaming at the
// profile's rate.
TEST_F(WaylandServer, ShowsTheDesktopThenKeepsAStillScreenStreaming) {
    StartServer();
    Recording rec(port_, Ts("still"));
    if (gnome_) {
        // The dialog waits for the user; the renderer gets the placeholder meanwhile.
        std::this_thread::sleep_for(3s);
    }
    Grant();
    std::this_thread::sleep_for(4s); // nothing changes on the screen
    rec.Stop();

    const std::vector<VideoFrame> frames = VideoFrames(rec.Path());
    ASSERT_FALSE(frames.empty());
    auto first = std::find_if(frames.begin(), frames.end(),
                              [](const VideoFrame& f) { return !f.placeholder; });
    ASSERT_NE(first, frames.end()) << ServerLog();
    if (gnome_) {
        EXPECT_GT(first->t - frames.front().t, 2.0) << "placeholder while the dialog waits";
        EXPECT_TRUE(frames.front().placeholder);
    }
    EXPECT_TRUE(OneSize(frames)) << "one picture size, the placeholder's included";
    // Every picture after the first desktop one is the desktop, and they keep coming while
    // nothing moves (a loaded machine may skip a tick, never stop).
    double gap = 0;
    for (auto f = first + 1; f != frames.end(); ++f) {
        EXPECT_FALSE(f->placeholder) << "at " << f->t;
        gap = std::max(gap, f->t - (f - 1)->t);
    }
    EXPECT_GT(frames.back().t - first->t, 3.5);
    EXPECT_LT(gap, 0.5);
    ExpectDesktop(rec.Path());
}

// A second renderer reads the same cast: no second session, no second dialog.
TEST_F(WaylandServer, TwoRenderersShareOneSession) {
    StartServer();
    Recording first(port_, Ts("first"));
    Grant();
    std::this_thread::sleep_for(1s);
    Recording second(port_, Ts("second"));
    std::this_thread::sleep_for(1s);
    Damage();
    std::this_thread::sleep_for(2s);
    second.Stop();
    first.Stop();
    const std::vector<VideoFrame> frames = VideoFrames(second.Path());
    ASSERT_FALSE(frames.empty());
    ExpectDesktop(second.Path());
    ExpectDesktop(first.Path());
    const std::string log = ServerLog();
    EXPECT_EQ(log.find("Asking the desktop"), log.rfind("Asking the desktop")) << log;
}

// The output changes size mid-stream: the stream follows the compositor's new format, scaled
// into the stream's first size (a decoder, a TV's above all, never meets a second size).
TEST_F(WaylandServer, AnOutputResizeIsScaledIntoTheStreamsSize) {
    if (gnome_) {
        GTEST_SKIP() << "mutter's headless virtual monitor has one fixed mode";
    }
    StartServer();
    Recording rec(port_, Ts("resize"));
    Grant();
    std::this_thread::sleep_for(1s);
    Shell("bed-resize 1024 768");
    Damage();
    std::this_thread::sleep_for(3s);
    rec.Stop();
    Shell("bed-resize 1280 720");
    const std::vector<VideoFrame> frames = VideoFrames(rec.Path());
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(OneSize(frames)) << ServerLog();
    EXPECT_TRUE(LogShows("Screen size now 1024x768", 1s)) << ServerLog();
    ExpectDesktop(rec.Path(), 1024, 768);
}

// The desktop ends the cast: the live stream goes on with the placeholder, the server keeps
// serving, and the next connection opens a new session that shows the desktop again.
TEST_F(WaylandServer, EndedCastShowsPlaceholderAndTheNextConnectionOpensANewSession) {
    StartServer();
    Recording rec(port_, Ts("ended"));
    Grant();
    std::this_thread::sleep_for(1s);
    Shell("bed-end-cast >/dev/null 2>&1");
    ASSERT_TRUE(LogShows("Screen sharing ended", 10s)) << ServerLog();
    std::this_thread::sleep_for(3s);
    const std::vector<VideoFrame> during = VideoFrames(rec.Path());
    ASSERT_FALSE(during.empty());
    EXPECT_TRUE(during.back().placeholder) << "the placeholder after the end";
    EXPECT_NE(std::find_if(during.begin(), during.end(),
                           [](const VideoFrame& f) { return !f.placeholder; }),
              during.end());
    EXPECT_TRUE(OneSize(during));

    Recording next(port_, Ts("next"));
    Grant(1);
    std::this_thread::sleep_for(2s);
    next.Stop();
    rec.Stop();
    const std::vector<VideoFrame> frames = VideoFrames(next.Path());
    ASSERT_FALSE(frames.empty());
    ExpectDesktop(next.Path());
    EXPECT_EQ(server_->Stop(SIGTERM), 0);
}

// The permission is kept in the settings folder; a second start with it does not ask.
TEST_F(WaylandServer, SecondStartWithTheKeptTokenDoesNotAsk) {
    const std::string token = home_ + "/Quillonet/Orvella/ScreenCastToken";
    StartServer();
    {
        Recording rec(port_, Ts("token1"));
        Grant();
        std::this_thread::sleep_for(1s);
    }
    ASSERT_EQ(server_->Stop(SIGTERM), 0);
    ASSERT_TRUE(std::filesystem::exists(token)) << ServerLog();
    EXPECT_EQ(std::filesystem::status(token).permissions() & std::filesystem::perms::group_read,
              std::filesystem::perms::none);

    std::filesystem::remove(home_ + "/server.err");
    StartServer();
    Recording rec(port_, Ts("token2"));
    // Nobody answers a dialog this time.
    ASSERT_TRUE(LogShows("Screen sharing granted", 20s)) << ServerLog();
    Damage();
    std::this_thread::sleep_for(2s);
    rec.Stop();
    const std::vector<VideoFrame> frames = VideoFrames(rec.Path());
    ASSERT_FALSE(frames.empty());
    ExpectDesktop(rec.Path());
    EXPECT_EQ(ServerLog().find("not restored"), std::string::npos) << ServerLog();
}

// A kept token the desktop does not know (revoked, another machine's): the desktop is asked
// as at a first start, and the new permission replaces the old one.
TEST_F(WaylandServer, AnUnknownTokenAsksAsAtAFirstStart) {
    const std::string folder = home_ + "/Quillonet/Orvella/";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "ScreenCastToken") << "0f1e2d3c-unknown\n";
    StartServer();
    Recording rec(port_, Ts("unknown"));
    Grant();
    std::this_thread::sleep_for(2s);
    rec.Stop();
    ExpectDesktop(rec.Path());
    std::ifstream in(folder + "ScreenCastToken");
    std::string token;
    std::getline(in, token);
    EXPECT_FALSE(token.empty());
    EXPECT_NE(token, "0f1e2d3c-unknown");
}

// The user refuses in GNOME's dialog: said once on standard error, and the renderer keeps
// its placeholder stream (no hang, no crash).
TEST_F(WaylandServer, RefusalIsSaidOnceAndTheStreamKeepsThePlaceholder) {
    if (!gnome_) {
        GTEST_SKIP() << "the wlroots portal asks nobody";
    }
    StartServer();
    Recording rec(port_, Ts("refused"));
    ASSERT_TRUE(LogShows("Asking the desktop", 10s));
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!LogShows("Screen sharing refused", 1s)) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << ServerLog();
        Shell("bed-refuse >/dev/null 2>&1");
    }
    std::this_thread::sleep_for(3s);
    rec.Stop();
    const std::vector<VideoFrame> frames = VideoFrames(rec.Path());
    ASSERT_FALSE(frames.empty());
    for (const VideoFrame& f : frames) {
        EXPECT_TRUE(f.placeholder) << "only the placeholder, at " << f.t;
    }
    EXPECT_TRUE(OneSize(frames));
    EXPECT_GT(frames.back().t - frames.front().t, 3.0);
    const std::string log = ServerLog();
    const std::string said = "orvella-server: Screen sharing was refused";
    EXPECT_NE(log.find(said), std::string::npos) << log;
    EXPECT_EQ(log.find(said), log.rfind(said)) << log;
    EXPECT_EQ(server_->Stop(SIGTERM), 0);
}

} // namespace
