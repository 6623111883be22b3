// What a live stream costs by what the screen does, against two peers in the same run:
// ffmpeg (x11grab + libx264, no damage tracking) and GStreamer (ximagesrc use-damage=true !
// videoconvert ! x264enc), both with sound and MPEG-TS as ours.
//
// Per picture size (1920x1080, 1280x720) and scene (a still desktop; a terminal scrolling
// text in a 640x400 window; full-screen 30 fps video from ffplay testsrc2): frames per
// second each renderer receives, processor time per delivered frame, and the share of one
// core the whole program takes, for 1, 2 and 4 renderers of ours and one pipeline of each
// peer. Needs DISPLAY (1920x1080) and PULSE_SERVER; prints, asserts nothing.
//
//   bench_still [seconds per run, default 10] [scene filter: still|terminal|video]

#include "bench/common/BenchSupport.h"
#include "config/CConfig.h"
#include "http/CHTTPServer.h"
#include "platform/sync/ThreadEntry.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace bench;

constexpr double kWarmupSeconds = 3.0; // encoder set-up, sound monitor, peers' start

// The whole machine's busy share over a window, from /proc/stat (the load beside us).
struct MachineLoad {
    unsigned long long busy = 0, total = 0;
    static MachineLoad Read() {
        std::ifstream in("/proc/stat");
        std::string cpu;
        unsigned long long v[8] = {};
        in >> cpu >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6] >> v[7];
        MachineLoad m;
        for (unsigned long long x : v) {
            m.total += x;
        }
        m.busy = m.total - v[3] - v[4];
        return m;
    }
};

struct Row {
    std::string name;
    double fps = 0;        // per renderer
    double msPerFrame = 0; // processor time per delivered frame, all renderers together
    double core = 0;       // share of one core, the whole program
    double slowest = -1;   // fps of the renderer that got the fewest frames (ours, several)
};

void Print(const Row& r, double machine) {
    std::printf("%-34s %6.1f fps  %7.2f ms CPU/frame  %6.1f %% of a core   (machine busy %3.0f "
                "%%)",
                r.name.c_str(), r.fps, r.msPerFrame, r.core, machine);
    if (r.slowest >= 0) {
        std::printf("  slowest renderer %.1f fps", r.slowest);
    }
    std::printf("\n");
    std::fflush(stdout);
}

// `renderers` connections to our server at once.
Row RunOurs(CHTTPServer& server, int renderers, const std::string& label, double seconds) {
    Row row;
    row.name = "orvella x" + std::to_string(renderers) + " " + label;
    std::vector<Reading> readings(renderers);
    std::vector<std::thread> readers;
    const double cpu0 = ProcessCpuSeconds();
    const double t0 = Now();
    for (int i = 0; i < renderers; ++i) {
        readers.emplace_back([&, i] {
            RunThread("bench-renderer", [&] {
                // The previous run's streams may still hold their places for a moment: a 503
                // is tried again, as a renderer would after Retry-After.
                const double first = Now();
                for (;;) {
                    const int fd = RequestDisplay(server.Port());
                    readings[i] = ReadStream(fd, {.warmup = kWarmupSeconds, .seconds = seconds});
                    ::close(fd);
                    if (readings[i].status.find(" 503 ") == std::string::npos ||
                        Now() - first > kWarmupSeconds) {
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
            });
        });
    }
    for (std::thread& t : readers) {
        t.join();
    }
    const double total = ProcessCpuSeconds() - cpu0;
    const double elapsed = Now() - t0;
    size_t frames = 0;
    double readerCpu = 0;
    double window = 0;
    for (const Reading& r : readings) {
        const double fps = r.seconds > 0 ? r.frames / r.seconds : 0;
        if (r.frames == 0) {
            std::printf("  a renderer got no frames: %s\n",
                        r.status.empty() ? "no response" : r.status.c_str());
        }
        row.slowest = row.slowest < 0 ? fps : std::min(row.slowest, fps);
        frames += r.frames;
        readerCpu += r.readerCpu;
        window = std::max(window, r.seconds);
    }
    // The window's share of the process time, less what the readers themselves spent.
    const double cpu = std::max(0.0, total * (window / elapsed) - readerCpu);
    row.fps = window > 0 ? frames / window / renderers : 0;
    row.msPerFrame = frames > 0 ? 1000.0 * cpu / frames : 0;
    row.core = window > 0 ? 100.0 * cpu / window : 0;
    WaitForNoClients(server);
    return row;
}

// A peer writing MPEG-TS to our pipe.
Row RunPeer(const std::string& name, std::vector<std::string> args, double seconds) {
    Row row;
    row.name = name;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return row;
    }
    const pid_t pid = Spawn(std::move(args), {.stdoutFd = fds[1]});
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        std::printf("%-34s not run\n", name.c_str());
        return row;
    }
    const double cpu0 = PidCpuSeconds(pid);
    const double t0 = Now();
    const Reading r =
        ReadStream(fds[0], {.warmup = kWarmupSeconds, .seconds = seconds, .http = false});
    const double cpu = (PidCpuSeconds(pid) - cpu0) * (r.seconds / (Now() - t0));
    // Closed first: a peer blocked on a full pipe ends instead of keeping the wait.
    ::close(fds[0]);
    Stop(pid);
    row.fps = r.seconds > 0 ? r.frames / r.seconds : 0;
    row.msPerFrame = r.frames > 0 ? 1000.0 * cpu / r.frames : 0;
    row.core = r.seconds > 0 ? 100.0 * cpu / r.seconds : 0;
    return row;
}

std::vector<std::string> Gstreamer(int w, int h, uint32_t fps, uint32_t bitrate) {
    const char* display = std::getenv("DISPLAY");
    const std::string pipeline =
        std::string("ximagesrc display-name=") + display +
        " use-damage=true show-pointer=true startx=0 starty=0 endx=" + std::to_string(w - 1) +
        " endy=" + std::to_string(h - 1) + " ! video/x-raw,framerate=" + std::to_string(fps) +
        "/1 ! videoconvert ! video/x-raw,format=I420 ! x264enc speed-preset=ultrafast "
        "tune=zerolatency bitrate=" +
        std::to_string(bitrate / 1000) +
        " ! video/x-h264,profile=constrained-baseline ! h264parse ! mpegtsmux name=m ! fdsink fd=1 "
        "pulsesrc ! audioconvert ! audioresample ! avenc_aac bitrate=128000 ! aacparse ! m.";
    std::vector<std::string> args = {"sh", "-c", "exec gst-launch-1.0 -q " + pipeline};
    return args;
}

// What moves on the screen while a scene runs; started and stopped by process id.
struct Scene {
    const char* name;
    std::vector<std::string> command; // empty: nothing
};

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const std::string only = argc > 2 ? argv[2] : "";
    if (std::getenv("DISPLAY") == nullptr || std::getenv("PULSE_SERVER") == nullptr) {
        std::fprintf(stderr, "bench_still needs DISPLAY and PULSE_SERVER (see TESTING.md)\n");
        return 1;
    }
    CConfig* config = LoadConfig();
    if (config == nullptr) {
        return 1;
    }
    CHTTPServer server;
    // Every renderer here comes from loopback, one peer: let it have four live streams.
    server.maxLiveStreams = 4;
    server.maxLiveStreamsPerPeer = 4;
    if (!StartServer(server, nullptr)) {
        return 1;
    }
    const bool full = config->full;
    const Rect selection = config->GetSelectRect();
    std::printf("%.0f s per run after %.0f s warm-up; %u processors\n", seconds, kWarmupSeconds,
                std::thread::hardware_concurrency());

    const std::string scroll = "i=0; while :; do i=$((i+1)); echo \"$i the quick brown fox jumps "
                               "over the lazy dog $(date +%N)\"; sleep 0.02; done";
    const Scene scenes[] = {
        {"still", {}},
        // 6x13 cells: 106 x 30 is about 640 x 400 pixels.
        {"terminal", {"xterm", "-geometry", "106x30+200+150", "-e", "sh", "-c", scroll}},
        // Without a window manager ffplay does not scale: the picture is made screen-sized.
        {"video",
         {"ffplay", "-loglevel", "quiet", "-an", "-fs", "-f", "lavfi", "-i",
          "testsrc2=size=1920x1080:rate=30"}},
    };
    struct Size {
        int width;
        int height;
    };
    for (const Scene& scene : scenes) {
        if (!only.empty() && only != scene.name) {
            continue;
        }
        const pid_t mover = scene.command.empty() ? 0 : Spawn(scene.command);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (const Size s : {Size{1920, 1080}, Size{1280, 720}}) {
            config->full = false;
            config->SetSelectRect(0, 0, s.width, s.height);
            const DeviceProfile profile = config->GetDeviceProfile("Default", 0);
            const std::string label = std::string(scene.name) + " " + std::to_string(s.width) +
                                      "x" + std::to_string(s.height);
            std::printf("-- %s: profile %u fps, target %u bit/s\n", label.c_str(), profile.fps,
                        profile.targetbitrate);
            auto measured = [&](const std::function<Row()>& run) {
                const MachineLoad m0 = MachineLoad::Read();
                const Row row = run();
                const MachineLoad m1 = MachineLoad::Read();
                const double busy =
                    m1.total > m0.total ? 100.0 * (m1.busy - m0.busy) / (m1.total - m0.total) : 0;
                Print(row, busy);
                return row;
            };
            std::vector<int> counts = {1, 2, 4};
            if (std::string(scene.name) != "still") {
                counts = {1, 4};
            }
            Row one;
            for (int n : counts) {
                const Row r = measured([&] { return RunOurs(server, n, label, seconds); });
                if (n == 1) {
                    one = r;
                }
            }
            const Row ff = measured([&] {
                return RunPeer("ffmpeg x11grab " + label,
                               FfmpegGrabArgs(s.width, s.height, profile.fps, profile.targetbitrate,
                                              "error", {"pipe:1"}),
                               seconds);
            });
            const Row gst = measured([&] {
                return RunPeer("gstreamer ximagesrc " + label,
                               Gstreamer(s.width, s.height, profile.fps, profile.targetbitrate),
                               seconds);
            });
            if (ff.core > 0 && gst.core > 0) {
                std::printf("   one renderer, share of a core: orvella/ffmpeg %.3f, "
                            "orvella/gstreamer %.3f\n",
                            one.core / ff.core, one.core / gst.core);
            }
        }
        Stop(mover);
    }
    config->full = full;
    config->SetSelectRect(selection.left, selection.top, selection.right, selection.bottom);
    server.Stop();
    return 0;
}
