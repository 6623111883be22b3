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

#include "config/CConfig.h"
#include "http/CHTTPLiveSource.h"
#include "http/CHTTPServer.h"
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

Row RunOurs(CHTTPServer& server, std::atomic<CHTTPLiveSource*>& live, const std::string& label,
            double seconds) {
    Row row;
    row.name = "orvella " + label;
    const int fd = Connect(server.Port());
    const std::string request = "GET /Display HTTP/1.1\r\nUser-Agent: bench\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const double cpu0 = ProcessCpuSeconds();
    const double t0 = Now();
    Reading r = ReadStream(fd, seconds, [&](uint32_t pts) {
        CHTTPLiveSource* source = live.load();
        return source != nullptr ? source->Manager().StartTime() + pts / 90.0 : 0.0;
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

Row RunFfmpeg(const std::string& label, int width, int height, uint32_t fps, uint32_t bitrate,
              double seconds) {
    Row row;
    row.name = "ffmpeg  " + label;
    const uint16_t port = 18000 + static_cast<uint16_t>(getpid() % 1000);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live.ts";
    const char* display = std::getenv("DISPLAY");
    std::vector<std::string> args = {"ffmpeg",
                                     "-nostdin",
                                     "-v",
                                     "warning",
                                     "-thread_queue_size",
                                     "256",
                                     "-f",
                                     "x11grab",
                                     "-framerate",
                                     std::to_string(fps),
                                     "-video_size",
                                     size,
                                     "-i",
                                     display ? display : ":0",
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
                                     "-listen",
                                     "1",
                                     url};
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(
        &actions, 2, std::getenv("OV_BENCH_VERBOSE") ? "/tmp/bench_stream_ffmpeg.log" : "/dev/null",
        O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        std::printf("%-28s not run (no ffmpeg)\n", row.name.c_str());
        return row;
    }
    posix_spawn_file_actions_destroy(&actions);
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fd = Connect(port);
    }
    if (fd >= 0) {
        const std::string request = "GET /live.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        const double cpu0 = ChildCpuSeconds(pid);
        const double t0 = Now();
        Reading r = ReadStream(fd, seconds, nullptr);
        const double elapsed = Now() - t0;
        if (std::getenv("OV_BENCH_VERBOSE") != nullptr) {
            std::printf("   ffmpeg: %zu frames in %.1f s, %zu in the window\n", r.allFrames,
                        elapsed, r.frames);
        }
        row.frames = r.frames;
        row.seconds = r.seconds;
        row.cpu = (ChildCpuSeconds(pid) - cpu0) * (r.seconds / elapsed);
        ::close(fd);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return row;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
    if (std::getenv("DISPLAY") == nullptr || std::getenv("PULSE_SERVER") == nullptr) {
        std::fprintf(stderr, "bench_stream needs DISPLAY and PULSE_SERVER (see TESTING.md)\n");
        return 1;
    }
    CConfig* config = GetConfig();
    if (!config->IsLoaded()) {
        std::fprintf(stderr, "%s\n", config->LoadError().c_str());
        return 1;
    }
    config->port = 0;
    // The governor reads the whole machine's load; other work on a shared machine would halve
    // our frame rate mid-run. Measured here is the pipeline's capacity, so it stays out.
    config->cpu1 = 101;
    config->cpu2 = 101;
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
        const Row ours = RunOurs(server, live, label, seconds);
        Print(ours);
        const Row peer =
            RunFfmpeg(label, s.width, s.height, profile.fps, profile.targetbitrate, seconds);
        Print(peer);
        if (ours.frames > 0 && peer.frames > 0 && peer.cpu > 0) {
            std::printf("   ratio orvella/ffmpeg: fps %.2f, CPU per frame %.2f\n",
                        (ours.frames / ours.seconds) / (peer.frames / peer.seconds),
                        (ours.cpu / ours.frames) / (peer.cpu / peer.frames));
        }
    }

    // Memory one live connection costs: two connections held open, resident set compared.
    config->SetSelectRect(0, 0, 1920, 1080);
    const long before = RssKiB();
    std::vector<int> fds;
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        const int fd = Connect(server.Port());
        const std::string request = "GET /Display HTTP/1.1\r\nUser-Agent: bench\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
        readers.emplace_back([fd, seconds] { ReadStream(fd, seconds / 2, nullptr); });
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
