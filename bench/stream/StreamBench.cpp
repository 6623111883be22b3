// Measures the live stream end to end, on loopback, against a peer doing the same job in
// the same run: ffmpeg grabbing the same X display with x11grab, encoding with libx264 and
// aac, and serving MPEG-TS over HTTP.
//
// Per picture size: frames delivered per second, processor time per delivered frame,
// processor load, and for our pipeline the latency from capture to the frame's first
// byte leaving the socket (read on the loopback peer). Then the resident memory one more
// live connection costs. Needs DISPLAY (1920x1080 or larger) and PULSE_SERVER.
//
//   bench_stream [seconds per run, default 8]

#include "bench/common/BenchSupport.h"
#include "config/CConfig.h"
#include "http/CHTTPLiveSource.h"
#include "http/CHTTPServer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace bench;

constexpr double kWarmupSeconds = 2.0; // pipelines start (encoder set-up, sound monitor)

long RssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

PipelineRow RunFfmpeg(const std::string& label, int width, int height, uint32_t fps,
                      uint32_t bitrate, double seconds) {
    PipelineRow row;
    row.name = "ffmpeg  " + label;
    const uint16_t port = 18000 + static_cast<uint16_t>(getpid() % 1000);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live.ts";
    const pid_t pid =
        Spawn(FfmpegGrabArgs(width, height, fps, bitrate, "warning", {"-listen", "1", url}),
              {.stderrPath = Verbose() ? "/tmp/bench_stream_ffmpeg.log" : "/dev/null"});
    if (pid < 0) {
        std::printf("%-28s not run (no ffmpeg)\n", row.name.c_str());
        return row;
    }
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fd = Connect(port);
    }
    if (fd >= 0) {
        const std::string request = "GET /live.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        const double cpu0 = PidCpuSeconds(pid);
        const double t0 = Now();
        const Reading r = ReadStream(fd, {.warmup = kWarmupSeconds, .seconds = seconds});
        const double elapsed = Now() - t0;
        if (Verbose()) {
            std::printf("   ffmpeg: %zu frames in %.1f s, %zu in the window\n", r.allFrames,
                        elapsed, r.frames);
        }
        row.frames = r.frames;
        row.seconds = r.seconds;
        row.cpu = (PidCpuSeconds(pid) - cpu0) * (r.seconds / elapsed);
        ::close(fd);
    }
    Stop(pid);
    return row;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
    if (std::getenv("DISPLAY") == nullptr || std::getenv("PULSE_SERVER") == nullptr) {
        std::fprintf(stderr, "bench_stream needs DISPLAY and PULSE_SERVER (see TESTING.md)\n");
        return 1;
    }
    CConfig* config = LoadConfig();
    if (config == nullptr) {
        return 1;
    }
    CHTTPServer server;
    std::atomic<CHTTPLiveSource*> live{nullptr};
    if (!StartServer(server, &live)) {
        return 1;
    }
    const bool full = config->full;
    const Rect selection = config->GetSelectRect();
    std::printf("%.0f s per run after %.0f s warm-up; %u processors\n", seconds, kWarmupSeconds,
                std::thread::hardware_concurrency());

    struct Size {
        int width;
        int height;
    };
    for (const Size s : {Size{1920, 1080}, Size{1280, 720}}) {
        config->full = false;
        config->SetSelectRect(0, 0, s.width, s.height);
        const DeviceProfile profile = config->GetDeviceProfile("Default", 0);
        const std::string label = std::to_string(s.width) + "x" + std::to_string(s.height);
        std::printf("-- %s: profile %u fps, target %u bit/s\n", label.c_str(), profile.fps,
                    profile.targetbitrate);
        const PipelineRow ours =
            RunOurStream(server, live, "orvella " + label, kWarmupSeconds, seconds);
        PrintRow(ours);
        const PipelineRow peer =
            RunFfmpeg(label, s.width, s.height, profile.fps, profile.targetbitrate, seconds);
        PrintRow(peer);
        PrintRatio("orvella/ffmpeg", ours, peer);
    }

    // Memory one live connection costs: two connections held open, resident set compared.
    config->SetSelectRect(0, 0, 1920, 1080);
    const long before = RssKiB();
    std::vector<int> fds;
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        const int fd = RequestDisplay(server.Port());
        fds.push_back(fd);
        readers.emplace_back(
            [fd, seconds] { ReadStream(fd, {.warmup = kWarmupSeconds, .seconds = seconds / 2}); });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kWarmupSeconds + seconds / 4));
    const long during = RssKiB();
    for (std::thread& t : readers) {
        t.join();
    }
    for (int fd : fds) {
        ::close(fd);
    }
    std::printf("-- resident memory per live 1920x1080 connection: %.1f MiB (%ld KiB before, %ld "
                "KiB with two)\n",
                (during - before) / 2 / 1024.0, before, during);

    config->full = full;
    config->SetSelectRect(selection.left, selection.top, selection.right, selection.bottom);
    server.Stop();
    return 0;
}
