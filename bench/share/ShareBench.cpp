// What one more renderer of the same live picture costs: our server serves every renderer of
// one profile from one shared pipeline; the peer, ffmpeg, runs one x11grab + libx264/aac
// pipeline per renderer (as any one-encoder-per-viewer server would). Same run, same
// 1920x1080 desktop with a moving picture on it (painted by a child process, so its cost is
// neither side's), same profile rate and bit rate.
//
//   1. whole-program processor time with four renderers against one, per side, as a ratio;
//   2. resident memory each renderer past the first adds;
//   3. a renderer's reconnect: time from its GET to the first IDR on its socket, and how many
//      pipelines that started (ours: within the linger time, none; the peer starts a process);
//   4. frames each renderer received per second, so a ratio is never one of starved streams.
// Needs DISPLAY (1920x1080 or larger) and PULSE_SERVER.
//
//   bench_share [seconds per window, default 6]

#include "bench/common/BenchSupport.h"
#include "bench/common/TsBody.h"
#include "config/CConfig.h"
#include "http/CHTTPServer.h"

#include <X11/Xlib.h>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace bench;

constexpr int kRenderers = 4;
constexpr double kWarmupSeconds = 2.0; // a pipeline's start-up, out of the window
constexpr double kJoinSettleSeconds = 1.0;
constexpr int kReconnects = 5;     // ours: cheap, so a few for a median
constexpr int kPeerReconnects = 2; // the peer's is a process start
constexpr int kMoverWidth = 960;   // the moving picture on the desktop
constexpr int kMoverHeight = 540;
constexpr size_t kTsPacket = 188;

// Paints a scrolling picture at 30 fps until the parent ends; runs in a forked child.
[[noreturn]] void PaintMovingPicture() {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        _exit(1);
    }
    const int w = kMoverWidth;
    const int h = kMoverHeight;
    const int pw = w * 2;
    std::vector<uint32_t> px = MovingPattern(w, h);
    XImage* img = XCreateImage(d, DefaultVisual(d, 0), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(px.data()), pw, h, 32, 0);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    const int sw = DisplayWidth(d, 0);
    const int sh = DisplayHeight(d, 0);
    Window win = XCreateWindow(d, DefaultRootWindow(d), (sw - w) / 2, (sh - h) / 3, w, h, 0,
                               CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &a);
    XMapRaised(d, win);
    GC gc = XCreateGC(d, win, 0, nullptr);
    int offset = 0;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        XPutImage(d, win, gc, img, offset, 0, 0, 0, w, h);
        XSync(d, False);
        offset = (offset + 6) % w;
        next += std::chrono::milliseconds(33);
        std::this_thread::sleep_until(next);
    }
}

long RssKiB(const std::string& statusPath) {
    std::ifstream in(statusPath);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

double ThreadCpu(pthread_t thread) {
    clockid_t id{};
    timespec ts{};
    if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &ts) != 0) {
        return 0;
    }
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// A TCP connection to `port` on loopback from `from` (127.0.0.x: each renderer its own
// address, as TVs have), with a 5 s receive timeout; -1 when refused.
int ConnectFrom(uint16_t port, uint32_t from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(from);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// One renderer: sends its GET on a connection and reads the answer on a thread of its own,
// counting video access units and noting when the first IDR arrived.
class Renderer {
public:
    Renderer(int fd, const std::string& path) : fd_(fd) {
        if (fd_ < 0) {
            return;
        }
        const std::string request = "GET " + path +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "User-Agent: bench\r\n\r\n";
        sentAt_ = Now();
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
        thread_ = std::thread([this] { Read(); });
    }
    ~Renderer() {
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    bool Connected() const { return fd_ >= 0; }
    size_t Frames() const { return frames_; }
    double Cpu() { return thread_.joinable() ? ThreadCpu(thread_.native_handle()) : 0; }
    // Milliseconds from the GET to the first IDR's first byte; negative while none came.
    double IdrMs() const {
        const double at = idrAt_;
        return at > 0 ? 1000.0 * (at - sentAt_) : -1;
    }
    // Waits (bounded) for the first IDR.
    bool WaitForIdr(double seconds) const {
        for (const double end = Now() + seconds; Now() < end;) {
            if (idrAt_ > 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return idrAt_ > 0;
    }

private:
    void Read() {
        std::vector<uint8_t> buffer(16 * 1024);
        TsBody body(true);
        for (;;) {
            const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n <= 0) {
                return;
            }
            const double arrival = Now();
            body.Feed(buffer.data(), static_cast<size_t>(n));
            while (const uint8_t* packet = body.NextPacket()) {
                Packet(packet, arrival);
            }
        }
    }

    // Counts a video PES start; before the first IDR, looks for NAL type 5 in the video
    // elementary stream (start codes may straddle packets: the last bytes are kept).
    void Packet(const uint8_t* p, double arrival) {
        const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
        const bool start = (p[1] & 0x40) != 0;
        if ((p[3] & 0x10) == 0) { // no payload
            return;
        }
        size_t payload = (p[3] & 0x20) ? 5u + p[4] : 4u;
        if (payload >= kTsPacket) {
            return;
        }
        if (start && payload + 9 <= kTsPacket && p[payload] == 0 && p[payload + 1] == 0 &&
            p[payload + 2] == 1 && p[payload + 3] == 0xE0) {
            videoPid_ = pid;
            ++frames_;
            payload += 9u + p[payload + 8]; // past the PES header
        }
        if (pid != videoPid_ || idrAt_ > 0 || payload >= kTsPacket) {
            return;
        }
        for (size_t i = payload; i < kTsPacket; ++i) {
            // 00 00 01 then the NAL header: its low five bits are the type.
            if (zeros_ >= 2 && p[i] == 1) {
                sawStartCode_ = true;
                zeros_ = 0;
                continue;
            }
            if (sawStartCode_ && (p[i] & 0x1F) == 5) {
                idrAt_ = arrival;
                return;
            }
            sawStartCode_ = false;
            zeros_ = p[i] == 0 ? zeros_ + 1 : 0;
        }
    }

    int fd_;
    std::thread thread_;
    double sentAt_ = 0;
    std::atomic<size_t> frames_{0};
    std::atomic<double> idrAt_{0};
    int videoPid_ = -1;
    int zeros_ = 0;
    bool sawStartCode_ = false;
};

// One side's figures for a number of renderers.
struct Span {
    int renderers = 0;
    double cpu = 0;        // processor seconds per second of the window (1.0: one core)
    double fpsMin = 0;     // the slowest renderer's frames per second
    double fpsMean = 0;    // mean over the renderers
    double rssMiB = 0;     // resident memory, the median through the window
    bool complete = false; // every renderer connected and received frames
};

// Measures `seconds` over readers already running: `cpu` reads the side's processor seconds.
template <typename CpuReading, typename RssReading>
Span Measure(std::vector<std::unique_ptr<Renderer>>& readers, double seconds, CpuReading cpu,
             RssReading rss) {
    Span w;
    w.renderers = static_cast<int>(readers.size());
    std::vector<size_t> frames0;
    for (auto& r : readers) {
        frames0.push_back(r->Frames());
    }
    const double cpu0 = cpu();
    const double t0 = Now();
    // Resident memory moves with every frame's buffers: the median of readings through the
    // window, not one reading.
    std::vector<double> rssKiB;
    while (Now() - t0 < seconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rssKiB.push_back(static_cast<double>(rss()));
    }
    const double elapsed = Now() - t0;
    w.cpu = (cpu() - cpu0) / elapsed;
    w.rssMiB = Percentile(rssKiB, 0.5) / 1024.0;
    w.complete = true;
    w.fpsMin = 1e9;
    for (size_t i = 0; i < readers.size(); ++i) {
        const double fps = (readers[i]->Frames() - frames0[i]) / elapsed;
        w.fpsMin = std::min(w.fpsMin, fps);
        w.fpsMean += fps / readers.size();
        w.complete = w.complete && readers[i]->Connected() && fps > 0;
    }
    return w;
}

// Processor time per frame a renderer received, in ms: what one delivered picture costs.
double MsPerFrame(const Span& w) {
    const double frames = w.fpsMean * w.renderers;
    return frames > 0 ? 1000.0 * w.cpu / frames : 0;
}

void PrintWindow(const char* side, const Span& w) {
    std::printf("%-8s %9d %10.1f %10.1f %11.0f %12.2f %10.1f%s\n", side, w.renderers, w.fpsMean,
                w.fpsMin, 100.0 * w.cpu, MsPerFrame(w), w.rssMiB,
                w.complete ? "" : "  (a renderer got nothing)");
    std::fflush(stdout);
}

struct Reconnect {
    std::vector<double> idrMs; // one per attempt that saw an IDR
    int attempts = 0;
    uint64_t pipelinesStarted = 0;
};

// The peer's renderers: one ffmpeg per renderer, each serving one HTTP client.
class PeerFarm {
public:
    PeerFarm(uint32_t fps, uint32_t bitrate) : fps_(fps), bitrate_(bitrate) {}
    ~PeerFarm() { StopAll(); }
    // Starts one more ffmpeg and connects a renderer to it; false when either fails.
    bool Add(std::vector<std::unique_ptr<Renderer>>& readers) {
        const uint16_t port =
            static_cast<uint16_t>(20000 + (getpid() % 500) * 20 + nextPort_++ % 20);
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live.ts";
        const pid_t pid =
            Spawn(FfmpegGrabArgs(1920, 1080, fps_, bitrate_, "warning", {"-listen", "1", url}),
                  {.stderrPath = Verbose() ? "/tmp/bench_share_ffmpeg.log" : "/dev/null"});
        if (pid < 0) {
            return false;
        }
        pids_.push_back(pid);
        int fd = -1;
        for (int i = 0; i < 200 && fd < 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            fd = ConnectFrom(port, INADDR_LOOPBACK);
        }
        readers.push_back(std::make_unique<Renderer>(fd, "/live.ts"));
        return fd >= 0;
    }
    double Cpu() const {
        double sum = 0;
        for (const pid_t pid : pids_) {
            sum += PidCpuSeconds(pid);
        }
        return sum;
    }
    long RssKiB() const {
        long sum = 0;
        for (const pid_t pid : pids_) {
            sum += ::RssKiB("/proc/" + std::to_string(pid) + "/status");
        }
        return sum;
    }
    void StopAll() {
        for (const pid_t pid : pids_) {
            Stop(pid);
        }
        pids_.clear();
    }

private:
    uint32_t fps_;
    uint32_t bitrate_;
    int nextPort_ = 0;
    std::vector<pid_t> pids_;
};

double Median(std::vector<double> v) {
    return Percentile(std::move(v), 0.5);
}

double Max(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 6.0;
    if (std::getenv("DISPLAY") == nullptr || std::getenv("PULSE_SERVER") == nullptr) {
        std::fprintf(stderr, "bench_share needs DISPLAY and PULSE_SERVER (see TESTING.md)\n");
        return 1;
    }
    // Forked before any thread starts: the child only paints.
    const pid_t mover = ::fork();
    if (mover == 0) {
        PaintMovingPicture();
    }
    CConfig* config = LoadConfig();
    if (config == nullptr) {
        Stop(mover);
        return 1;
    }
    const bool full = config->full;
    const Rect selection = config->GetSelectRect();
    const uint32_t linger = config->linger;
    config->full = false;
    config->SetSelectRect(0, 0, 1920, 1080);
    config->linger = 10;
    const DeviceProfile profile = config->GetDeviceProfile("Default", 0);

    // The server's own live sources: every renderer of one profile reads one pipeline.
    CHTTPServer server;
    server.bindAddress = INADDR_LOOPBACK;
    if (!server.Start()) {
        std::fprintf(stderr, "cannot start the server\n");
        Stop(mover);
        return 1;
    }
    std::printf("1920x1080 desktop, %dx%d moving; profile %u fps, %u bit/s; %.0f s windows; %u "
                "processors\n",
                kMoverWidth, kMoverHeight, profile.fps, profile.targetbitrate, seconds,
                std::thread::hardware_concurrency());
    std::printf("%-8s %9s %10s %10s %11s %12s %10s\n", "side", "renderers", "fps mean", "fps min",
                "CPU % core", "CPU ms/frame", "RSS MiB");
    std::fflush(stdout);

    // Ours: one renderer, then three more on the same pipeline. The process's time less the
    // readers' own (they are the renderers, not the server).
    std::vector<std::unique_ptr<Renderer>> ours;
    const pthread_t mainThread = pthread_self();
    auto ourCpu = [&ours, mainThread] {
        double readers = 0;
        for (auto& r : ours) {
            readers += r->Cpu();
        }
        return ProcessCpuSeconds() - readers - ThreadCpu(mainThread);
    };
    auto ourRss = [] { return RssKiB("/proc/self/status"); };
    ours.push_back(
        std::make_unique<Renderer>(ConnectFrom(server.Port(), INADDR_LOOPBACK + 1), "/Display"));
    std::this_thread::sleep_for(std::chrono::duration<double>(kWarmupSeconds));
    const Span ours1 = Measure(ours, seconds, ourCpu, ourRss);
    PrintWindow("orvella", ours1);
    for (int i = 1; i < kRenderers; ++i) {
        ours.push_back(std::make_unique<Renderer>(
            ConnectFrom(server.Port(), INADDR_LOOPBACK + 1 + static_cast<uint32_t>(i)),
            "/Display"));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kJoinSettleSeconds));
    const Span oursN = Measure(ours, seconds, ourCpu, ourRss);
    PrintWindow("orvella", oursN);
    const uint64_t pipelinesForAll = server.Pipelines().StartedCount();

    // A renderer that hangs up and comes back within the linger time, alone each time.
    Reconnect ourReconnect;
    ours.clear();
    WaitForNoClients(server);
    const uint64_t started0 = server.Pipelines().StartedCount();
    for (int i = 0; i < kReconnects; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Renderer r(ConnectFrom(server.Port(), INADDR_LOOPBACK + 1), "/Display");
        ++ourReconnect.attempts;
        if (r.WaitForIdr(3.0)) {
            ourReconnect.idrMs.push_back(r.IdrMs());
        }
    }
    WaitForNoClients(server);
    ourReconnect.pipelinesStarted = server.Pipelines().StartedCount() - started0;
    server.Stop();

    // The peer: one ffmpeg, then four, each with its renderer.
    Span peer1;
    Span peerN;
    Reconnect peerReconnect;
    {
        PeerFarm farm(profile.fps, profile.targetbitrate);
        std::vector<std::unique_ptr<Renderer>> peers;
        auto peerCpu = [&farm] { return farm.Cpu(); };
        auto peerRss = [&farm] { return farm.RssKiB(); };
        if (!farm.Add(peers)) {
            std::printf("ffmpeg    not run (no ffmpeg, or it did not listen)\n");
        } else {
            std::this_thread::sleep_for(std::chrono::duration<double>(kWarmupSeconds));
            peer1 = Measure(peers, seconds, peerCpu, peerRss);
            PrintWindow("ffmpeg", peer1);
            for (int i = 1; i < kRenderers; ++i) {
                farm.Add(peers);
            }
            std::this_thread::sleep_for(std::chrono::duration<double>(kWarmupSeconds));
            peerN = Measure(peers, seconds, peerCpu, peerRss);
            PrintWindow("ffmpeg", peerN);
            peers.clear();
            farm.StopAll();
            // Its reconnect is a new process (nothing stays warm); timed from the GET, once
            // ffmpeg listens, like ours.
            for (int i = 0; i < kPeerReconnects; ++i) {
                std::vector<std::unique_ptr<Renderer>> one;
                ++peerReconnect.attempts;
                if (farm.Add(one) && one.front()->WaitForIdr(5.0)) {
                    peerReconnect.idrMs.push_back(one.front()->IdrMs());
                }
                ++peerReconnect.pipelinesStarted;
                one.clear();
                farm.StopAll();
            }
        }
    }

    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("-- %d renderers against 1, whole-program CPU: orvella %.2f (target <= 1.3), "
                "ffmpeg %.2f; orvella/ffmpeg with %d: %.2f\n",
                kRenderers, ratio(oursN.cpu, ours1.cpu), ratio(peerN.cpu, peer1.cpu), kRenderers,
                ratio(oursN.cpu, peerN.cpu));
    std::printf("   CPU per frame received with %d: orvella/ffmpeg %.2f (ffmpeg's frame rate is "
                "its own: where it falls short, its CPU is understated); pipelines started for "
                "the %d: %llu\n",
                kRenderers, ratio(MsPerFrame(oursN), MsPerFrame(peerN)), kRenderers,
                static_cast<unsigned long long>(pipelinesForAll));
    const double ourMem = (oursN.rssMiB - ours1.rssMiB) / (kRenderers - 1);
    const double peerMem = (peerN.rssMiB - peer1.rssMiB) / (kRenderers - 1);
    std::printf("-- resident memory per added renderer: orvella %.2f MiB (target <= 2), ffmpeg "
                "%.1f MiB; orvella/ffmpeg %.3f\n",
                ourMem, peerMem, ratio(ourMem, peerMem));
    std::printf("-- reconnect, GET to first IDR: orvella median %.1f ms, max %.1f ms over %zu/%d "
                "(target <= 50), pipelines started %llu; ffmpeg (a new process) median %.1f ms "
                "over %zu/%d; orvella/ffmpeg %.3f\n",
                Median(ourReconnect.idrMs), Max(ourReconnect.idrMs), ourReconnect.idrMs.size(),
                ourReconnect.attempts,
                static_cast<unsigned long long>(ourReconnect.pipelinesStarted),
                Median(peerReconnect.idrMs), peerReconnect.idrMs.size(), peerReconnect.attempts,
                ratio(Median(ourReconnect.idrMs), Median(peerReconnect.idrMs)));

    config->full = full;
    config->SetSelectRect(selection.left, selection.top, selection.right, selection.bottom);
    config->linger = linger;
    Stop(mover);
    return 0;
}
