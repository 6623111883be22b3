// The Wayland capture measured end to end at 1280x720, on the wlroots test bed
// (scripts/wayland-bed): our live stream through the ScreenCast portal, the same stream
// through the X11 grabber on an X display of the same run, and a GStreamer pipeline
// (pipewiresrc ! videoconvert ! x264enc, with the same encoder settings, and the sound)
// on its own portal session. Per scene (a still desktop, a terminal printing without
// pause): frames delivered per second, processor time per delivered frame and, for our
// stream, the latency from capture to the frame's first byte on the socket.
//
//   scripts/wayland-bed -- env OV_X11_DISPLAY=$DISPLAY bench_wayland [seconds per run]
// Needs PULSE_SERVER, and OV_X11_DISPLAY (an X display of at least 1280x720) for the X11 row.

#include "config/CConfig.h"
#include "encoding/CTSMuxer.h"
#include "http/CHTTPLiveSource.h"
#include "http/CHTTPServer.h"
#include "platform/portal/PortalSession.h"
#include "platform/sync/PeriodicTimer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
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

constexpr double kWarmupSeconds = 2.0; // pipelines start (encoder set-up, sound monitor)

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double ThreadCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process.
double ChildCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size()) {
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

// Undoes HTTP chunked transfer coding (ffmpeg's HTTP server answers that way).
class Dechunker {
public:
    void Feed(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
        for (size_t i = 0; i < size;) {
            if (remaining_ > 0) {
                const size_t n = std::min(remaining_, size - i);
                out.insert(out.end(), data + i, data + i + n);
                remaining_ -= n;
                i += n;
                continue;
            }
            const char c = static_cast<char>(data[i++]);
            if (c == '\n') {
                if (!line_.empty()) {
                    remaining_ = std::strtoul(line_.c_str(), nullptr, 16);
                }
                line_.clear();
            } else if (c != '\r') {
                line_ += c;
            }
        }
    }

private:
    size_t remaining_ = 0;
    std::string line_;
};

struct Reading {
    size_t frames = 0;    // video PES starts in the measured window
    size_t allFrames = 0; // including the warm-up
    double seconds = 0;   // length of the measured window
    double readerCpu = 0;
    std::vector<double> latencyMs;
};

// Reads an HTTP response carrying MPEG-TS for warm-up + `seconds`; counts video access units
// (PES with stream id 0xE0) that arrive in the measured window. `captureMs` maps a video
// PTS to its capture time on TimeGetTime's clock (null: no latency).
Reading ReadStream(int fd, double seconds, const std::function<double(uint32_t)>& captureMs) {
    Reading r;
    std::vector<uint8_t> pending;
    bool headerDone = false;
    bool chunked = false;
    Dechunker dechunker;
    std::string header;
    const double start = Now();
    double windowStart = -1;
    double cpuStart = 0;
    std::vector<uint8_t> buffer(1 << 16);
    while (Now() - start < kWarmupSeconds + seconds) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            break;
        }
        const double arrival = Now();
        const uint32_t arrivalMs = TimeGetTime();
        if (!headerDone) {
            header.append(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(n));
            const size_t end = header.find("\r\n\r\n");
            if (end == std::string::npos) {
                continue;
            }
            headerDone = true;
            chunked = header.substr(0, end).find("Transfer-Encoding: chunked") != std::string::npos;
            const std::string rest = header.substr(end + 4);
            if (chunked) {
                dechunker.Feed(reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), pending);
            } else {
                pending.assign(rest.begin(), rest.end());
            }
        } else if (chunked) {
            dechunker.Feed(buffer.data(), static_cast<size_t>(n), pending);
        } else {
            pending.insert(pending.end(), buffer.begin(), buffer.begin() + n);
        }
        const bool measuring = arrival - start >= kWarmupSeconds;
        if (measuring && windowStart < 0) {
            windowStart = arrival;
            cpuStart = ThreadCpuSeconds();
        }
        size_t at = 0;
        for (; at + 188 <= pending.size(); at += 188) {
            const uint8_t* p = pending.data() + at;
            if (p[0] != 0x47 || (p[1] & 0x40) == 0) {
                continue;
            }
            const size_t payload = (p[3] & 0x20) ? 5u + p[4] : 4u;
            if (payload + 14 > 188) {
                continue;
            }
            const uint8_t* pes = p + payload;
            if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || pes[3] != 0xE0) {
                continue;
            }
            ++r.allFrames;
            if (!measuring) {
                continue;
            }
            ++r.frames;
            if (captureMs && (pes[7] & 0x80)) {
                const uint8_t* t = pes + 9;
                const uint32_t pts = static_cast<uint32_t>(
                    (uint64_t(t[0] & 0x0E) << 29) | (uint64_t(t[1]) << 22) |
                    (uint64_t(t[2] & 0xFE) << 14) | (uint64_t(t[3]) << 7) | (uint64_t(t[4]) >> 1));
                r.latencyMs.push_back(
                    static_cast<int32_t>(arrivalMs - static_cast<uint32_t>(captureMs(pts))));
            }
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
    }
    if (windowStart > 0) {
        r.seconds = Now() - windowStart;
        r.readerCpu = ThreadCpuSeconds() - cpuStart;
    }
    return r;
}

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * (v.size() - 1))];
}

struct Row {
    std::string name;
    size_t frames = 0;
    double seconds = 0;
    double cpu = 0; // processor seconds spent by the pipeline in the window
    std::vector<double> latency;
};

void Print(const Row& r) {
    const double fps = r.seconds > 0 ? r.frames / r.seconds : 0;
    const double msPerFrame = r.frames > 0 ? 1000.0 * r.cpu / r.frames : 0;
    std::printf("%-28s %7.1f fps  %7.2f ms CPU/frame  %5.0f %% of a core", r.name.c_str(), fps,
                msPerFrame, r.seconds > 0 ? 100.0 * r.cpu / r.seconds : 0);
    if (!r.latency.empty()) {
        std::printf("  latency median %.0f ms, p95 %.0f ms", Percentile(r.latency, 0.5),
                    Percentile(r.latency, 0.95));
    }
    std::printf("\n");
    std::fflush(stdout);
}

// The wlroots portal sends a first picture only when the screen is repainted: repaint it a
// few times during the warm-up, without changing a pixel.
void KickDamage() {
    std::system("(for i in 1 2 3 4 5 6 7 8; do sleep 0.2; bed-damage; done) >/dev/null 2>&1 &");
}

Row RunOurs(CHTTPServer& server, std::atomic<CHTTPLiveSource*>& live, const std::string& label,
            double seconds) {
    Row row;
    row.name = "orvella " + label;
    const int fd = Connect(server.Port());
    const std::string request = "GET /Display HTTP/1.1\r\nUser-Agent: bench\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    KickDamage();
    const double cpu0 = ProcessCpuSeconds();
    const double t0 = Now();
    Reading r = ReadStream(fd, seconds, [&](uint32_t pts) {
        CHTTPLiveSource* source = live.load();
        // Pictures are stamped later than their capture by the sound's lead, and the
        // multiplexer writes every PTS its clock lead later still.
        return source != nullptr
                   ? source->Manager().StartTime() +
                         (pts - source->Manager().AudioLead() - CTSMuxer::kPcrLead) / 90.0
                   : 0.0;
    });
    // The window's share of the process time, less what the reader itself spent.
    const double total = ProcessCpuSeconds() - cpu0;
    const double elapsed = Now() - t0;
    row.frames = r.frames;
    row.seconds = r.seconds;
    row.cpu = (total - r.readerCpu) * (r.seconds / elapsed);
    row.latency = std::move(r.latencyMs);
    ::close(fd);
    // Let the connection end and its pipeline stop before the next run.
    for (int i = 0; i < 300 && server.ClientCount() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return row;
}

// GStreamer's pipeline on a portal session of its own, its transport stream read from a
// pipe (no HTTP header). Like ours it repeats the last picture of a still screen at the
// profile's rate (pipewiresrc's keep-alive, videorate).
Row RunGStreamer(const std::string& label, uint32_t fps, uint32_t bitrate, double seconds) {
    Row row;
    row.name = "gstreamer " + label;
    PortalSession session("");
    for (int i = 0; i < 200 && session.GetState() == PortalSession::State::Asking; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    UniqueFd remote;
    uint32_t node = 0;
    bool metadata = false;
    if (!session.TakeStream(remote, node, metadata)) {
        std::printf("%-28s not run (portal: %s)\n", row.name.c_str(), session.Reason().c_str());
        return row;
    }
    int out[2];
    if (::pipe(out) != 0) {
        return row;
    }
    const std::string pipeline =
        "exec gst-launch-1.0 -q pipewiresrc fd=3 path=" + std::to_string(node) +
        " do-timestamp=true keepalive-time=" + std::to_string(1000 / std::max(fps, 1u)) +
        " ! videorate ! video/x-raw,framerate=" + std::to_string(fps) +
        "/1 ! videoconvert ! video/x-raw,format=I420 ! x264enc speed-preset=ultrafast "
        "tune=zerolatency bitrate=" +
        std::to_string(bitrate / 1000) + " key-int-max=" + std::to_string(fps * 2) +
        " ! video/x-h264,profile=constrained-baseline ! h264parse ! mpegtsmux name=mux "
        "! fdsink fd=1 pulsesrc device=@DEFAULT_MONITOR@ ! audioconvert ! audioresample "
        "! avenc_aac bitrate=128000 ! aacparse ! mux.";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, remote.Get(), 3);
    posix_spawn_file_actions_addopen(
        &actions, 2, std::getenv("OV_BENCH_VERBOSE") ? "/tmp/bench_wayland_gst.log" : "/dev/null",
        O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char* argv[] = {"sh", "-c", pipeline.c_str(), nullptr};
    pid_t pid = -1;
    const int spawned =
        posix_spawnp(&pid, "sh", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        std::printf("%-28s not run (no gst-launch-1.0)\n", row.name.c_str());
        return row;
    }
    // A header of nothing: ReadStream expects HTTP, so the pipe's bytes are prefixed.
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    std::atomic<bool> done{false};
    std::thread pump([&] {
        const char header[] = "HTTP/1.1 200 OK\r\n\r\n";
        ::send(fds[0], header, sizeof header - 1, MSG_NOSIGNAL);
        char buffer[65536];
        ssize_t n;
        while (!done && (n = ::read(out[0], buffer, sizeof buffer)) > 0) {
            if (::send(fds[0], buffer, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) {
                break;
            }
        }
    });
    timeval tv{5, 0};
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // sh execs gst-launch-1.0: the same process.
    KickDamage();
    const double cpu0 = ChildCpuSeconds(pid);
    const double t0 = Now();
    Reading r = ReadStream(fds[1], seconds, nullptr);
    const double elapsed = Now() - t0;
    row.frames = r.frames;
    row.seconds = r.seconds;
    row.cpu = (ChildCpuSeconds(pid) - cpu0) * (r.seconds / elapsed);
    done = true;
    ::kill(pid, SIGINT);
    ::close(fds[1]);
    ::shutdown(fds[0], SHUT_RDWR);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    pump.join();
    ::close(fds[0]);
    return row;
}

void Ratio(const char* what, const Row& a, const Row& b) {
    if (a.frames > 0 && b.frames > 0 && b.cpu > 0) {
        std::printf("   ratio %s: fps %.2f, CPU per frame %.2f\n", what,
                    (a.frames / a.seconds) / (b.frames / b.seconds),
                    (a.cpu / a.frames) / (b.cpu / b.frames));
    }
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
    if (std::getenv("WAYLAND_DISPLAY") == nullptr || std::getenv("PULSE_SERVER") == nullptr) {
        std::fprintf(stderr, "bench_wayland runs inside scripts/wayland-bed with PULSE_SERVER\n");
        return 1;
    }
    const char* x11 = std::getenv("OV_X11_DISPLAY");
    CConfig* config = GetConfig();
    if (!config->IsLoaded()) {
        std::fprintf(stderr, "%s\n", config->LoadError().c_str());
        return 1;
    }
    config->port = 0;
    // Measured is the pipeline's capacity: the governor, which reads the whole machine's
    // load, stays out.
    config->cpu1 = 101;
    config->cpu2 = 101;
    config->full = false;
    config->SetSelectRect(0, 0, 1280, 720);
    CHTTPServer server;
    server.bindAddress = INADDR_LOOPBACK;
    std::atomic<CHTTPLiveSource*> live{nullptr};
    server.liveSourceFactory = [&live] {
        auto source = std::make_unique<CHTTPLiveSource>();
        live = source.get();
        return source;
    };
    if (!server.Start()) {
        std::fprintf(stderr, "cannot start the server\n");
        return 1;
    }
    const DeviceProfile profile = config->GetDeviceProfile("Default", 0);
    std::printf("1280x720, %.0f s per run after %.0f s warm-up; profile %u fps, %u bit/s; %u "
                "processors\n",
                seconds, kWarmupSeconds, profile.fps, profile.targetbitrate,
                std::thread::hardware_concurrency());
    for (const bool busy : {false, true}) {
        const char* scene = busy ? "terminal" : "still";
        pid_t xterm = -1;
        if (busy) {
            // A terminal printing without pause on both screens, the same size.
            std::system("swaymsg -q 'exec foot --app-id=ovbench-busy -W 100x30 sh -c \"while :; do "
                        "date +%s.%N; done\"'");
            if (x11 != nullptr) {
                const std::string display = std::string("DISPLAY=") + x11;
                const char* args[] = {"xterm",
                                      "-geometry",
                                      "100x30+100+100",
                                      "-e",
                                      "sh",
                                      "-c",
                                      "while :; do date +%s.%N; done",
                                      nullptr};
                std::vector<char*> env;
                for (char** e = environ; *e != nullptr; ++e) {
                    env.push_back(*e);
                }
                env.push_back(const_cast<char*>(display.c_str()));
                env.push_back(nullptr);
                posix_spawnp(&xterm, "xterm", nullptr, nullptr, const_cast<char**>(args),
                             env.data());
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        std::printf("-- %s\n", scene);
        ::setenv("ORVELLA_CAPTURE", "portal", 1);
        const Row portal = RunOurs(server, live, std::string("portal ") + scene, seconds);
        Print(portal);
        Row xrow;
        if (x11 != nullptr) {
            ::setenv("DISPLAY", x11, 1);
            ::setenv("ORVELLA_CAPTURE", "x11", 1);
            xrow = RunOurs(server, live, std::string("x11 ") + scene, seconds);
            Print(xrow);
            ::unsetenv("DISPLAY");
        }
        const Row gst = RunGStreamer(scene, profile.fps, profile.targetbitrate, seconds);
        Print(gst);
        Ratio("portal/x11", portal, xrow);
        Ratio("portal/gstreamer", portal, gst);
        if (busy) {
            std::system("swaymsg -q '[app_id=ovbench-busy] kill'");
            if (xterm > 0) {
                ::kill(xterm, SIGTERM);
                ::waitpid(xterm, nullptr, 0);
            }
        }
    }
    server.Stop();
    return 0;
}
