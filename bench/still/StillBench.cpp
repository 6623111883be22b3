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

#include "config/CConfig.h"
#include "http/CHTTPLiveSource.h"
#include "http/CHTTPServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr double kWarmupSeconds = 3.0; // encoder set-up, sound monitor, peers' start

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double Seconds(const rusage& u) {
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double ThreadCpu() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return Seconds(u);
}
double ProcessCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return Seconds(u);
}

// utime + stime of another process and its threads.
double ChildCpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::vector<std::string> fields;
    for (size_t at = close + 2; at < text.size();) {
        const size_t sp = text.find(' ', at);
        fields.push_back(text.substr(at, sp - at));
        if (sp == std::string::npos) {
            break;
        }
        at = sp + 1;
    }
    // Fields after the name start at "state" (field 3): utime is field 14, stime 15.
    return fields.size() > 12
               ? (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK)
               : 0;
}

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

pid_t Spawn(std::vector<std::string> args, int stdoutFd = -1) {
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void Stop(pid_t pid) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}

int Connect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

struct Reading {
    size_t frames = 0;  // video PES starts in the measured window
    double seconds = 0; // the measured window
    double readerCpu = 0;
    std::string status; // the response's status line (HTTP)
};

// Reads MPEG-TS (after an HTTP header when `http`) for warm-up + `seconds`, counting video
// access units (PES of stream id 0xE0) that arrive after the warm-up.
Reading ReadStream(int fd, bool http, double seconds) {
    Reading r;
    std::vector<uint8_t> pending;
    std::string header;
    bool headerDone = !http;
    const double start = Now();
    double windowStart = -1;
    double cpuStart = 0;
    std::vector<uint8_t> buffer(1 << 16);
    while (Now() - start < kWarmupSeconds + seconds) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) {
            break;
        }
        const double arrival = Now();
        if (!headerDone) {
            header.append(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(n));
            const size_t end = header.find("\r\n\r\n");
            if (end == std::string::npos) {
                continue;
            }
            headerDone = true;
            r.status = header.substr(0, header.find("\r\n"));
            pending.assign(header.begin() + static_cast<long>(end) + 4, header.end());
        } else {
            pending.insert(pending.end(), buffer.begin(), buffer.begin() + n);
        }
        const bool measuring = arrival - start >= kWarmupSeconds;
        if (measuring && windowStart < 0) {
            windowStart = arrival;
            cpuStart = ThreadCpu();
        }
        // Resynchronise on the sync byte: a pipe hands over any number of bytes.
        size_t at = 0;
        while (at + 188 <= pending.size()) {
            const uint8_t* p = pending.data() + at;
            if (p[0] != 0x47) {
                ++at;
                continue;
            }
            if (measuring && (p[1] & 0x40) != 0) {
                const size_t payload = (p[3] & 0x20) ? 5u + p[4] : 4u;
                const uint8_t* pes = p + payload;
                if (payload + 4 <= 188 && pes[0] == 0 && pes[1] == 0 && pes[2] == 1 &&
                    pes[3] == 0xE0) {
                    ++r.frames;
                }
            }
            at += 188;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
    }
    if (windowStart > 0) {
        r.seconds = Now() - windowStart;
        r.readerCpu = ThreadCpu() - cpuStart;
    }
    return r;
}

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
    const double cpu0 = ProcessCpu();
    const double t0 = Now();
    for (int i = 0; i < renderers; ++i) {
        readers.emplace_back([&, i] {
            // The previous run's streams may still hold their places for a moment: a 503 is
            // tried again, as a renderer would after Retry-After.
            const double first = Now();
            for (;;) {
                const int fd = Connect(server.Port());
                const std::string request = "GET /Display HTTP/1.1\r\nUser-Agent: bench\r\n\r\n";
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                readings[i] = ReadStream(fd, true, seconds);
                ::close(fd);
                if (readings[i].status.find(" 503 ") == std::string::npos ||
                    Now() - first > kWarmupSeconds) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
    }
    for (std::thread& t : readers) {
        t.join();
    }
    const double total = ProcessCpu() - cpu0;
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
    for (int i = 0; i < 300 && server.ClientCount() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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
    const pid_t pid = Spawn(std::move(args), fds[1]);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        std::printf("%-34s not run\n", name.c_str());
        return row;
    }
    const double cpu0 = ChildCpu(pid);
    const double t0 = Now();
    const Reading r = ReadStream(fds[0], false, seconds);
    const double cpu = (ChildCpu(pid) - cpu0) * (r.seconds / (Now() - t0));
    Stop(pid);
    ::close(fds[0]);
    row.fps = r.seconds > 0 ? r.frames / r.seconds : 0;
    row.msPerFrame = r.frames > 0 ? 1000.0 * cpu / r.frames : 0;
    row.core = r.seconds > 0 ? 100.0 * cpu / r.seconds : 0;
    return row;
}

std::vector<std::string> Ffmpeg(int w, int h, uint32_t fps, uint32_t bitrate) {
    const char* display = std::getenv("DISPLAY");
    return {"ffmpeg",
            "-nostdin",
            "-v",
            "error",
            "-thread_queue_size",
            "256",
            "-f",
            "x11grab",
            "-framerate",
            std::to_string(fps),
            "-video_size",
            std::to_string(w) + "x" + std::to_string(h),
            "-i",
            display,
            "-thread_queue_size",
            "256",
            "-f",
            "pulse",
            "-fragment_size",
            "3840",
            "-i",
            "@DEFAULT_MONITOR@",
            "-c:v",
            "libx264",
            "-pix_fmt",
            "yuv420p",
            "-preset",
            "ultrafast",
            "-tune",
            "zerolatency",
            "-profile:v",
            "baseline",
            "-b:v",
            std::to_string(bitrate),
            "-c:a",
            "aac",
            "-b:a",
            "128k",
            "-f",
            "mpegts",
            "pipe:1"};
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
    CConfig* config = GetConfig();
    if (!config->IsLoaded()) {
        std::fprintf(stderr, "%s\n", config->LoadError().c_str());
        return 1;
    }
    config->port = 0;
    // The governor reads the whole machine's load; on a shared machine it would lower our
    // frame rate mid-run. Measured here is the cost of a frame, so it stays out.
    config->cpu1 = 101;
    config->cpu2 = 101;
    CHTTPServer server;
    server.bindAddress = INADDR_LOOPBACK;
    // Every renderer here comes from loopback, one peer: let it have four live streams.
    server.maxLiveStreams = 4;
    server.maxLiveStreamsPerPeer = 4;
    server.liveSourceFactory = [] { return std::make_unique<CHTTPLiveSource>(); };
    if (!server.Start()) {
        std::fprintf(stderr, "cannot start the server\n");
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
                               Ffmpeg(s.width, s.height, profile.fps, profile.targetbitrate),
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
