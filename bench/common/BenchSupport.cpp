/*
 * Helpers for benchmarks of the streaming pipeline. StartServer serves on loopback with a
 * live-source factory that publishes each new source to an atomic pointer. RunOurStream then
 * requests /Display and lets ReadStream read the MPEG-2 transport stream for a warm-up plus a
 * measured window; it counts video PES starts and takes latency from each PTS through the clock
 * OurCaptureClock builds from that source. Rows of frame rate, CPU per frame, core share and
 * latency percentiles are printed for comparison. Spawn and FfmpegGrabArgs start an ffmpeg screen
 * grab to compare against, and its CPU time is read from /proc.
 */
#include "bench/common/BenchSupport.h"

#include "bench/common/TsBody.h"
#include "config/CConfig.h"
#include "encoding/CTSMuxer.h"
#include "http/CHTTPLiveSource.h"
#include "http/CHTTPServer.h"
#include "platform/sync/PeriodicTimer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The process environment, passed unchanged to each child by posix_spawnp.
extern char** environ;

namespace bench {

namespace {

// Used both as the socket's receive timeout in Connect and as the extra poll time in ReadStream.
constexpr int kSilenceMs = 5000; // a stream quiet this long has ended
// Size of a transport stream packet; the header offsets below are checked against it.
constexpr size_t kTsPacket = 188;

// The 33-bit PTS of a PES header's five bytes, cut to 32 bits like our clock.
uint32_t ReadPts(const uint8_t* t) {
    // The 33-bit PTS is spread across five bytes with marker bits. The shifts place 3 bits from
    // byte 0, 8 from byte 1, 7 from byte 2, 8 from byte 3 and 7 from byte 4, and the cast drops
    // bit 32.
    return static_cast<uint32_t>((uint64_t(t[0] & 0x0E) << 29) | (uint64_t(t[1]) << 22) |
                                 (uint64_t(t[2] & 0xFE) << 14) | (uint64_t(t[3]) << 7) |
                                 (uint64_t(t[4]) >> 1));
}

} // namespace

double Now() {
    // Steady-clock seconds since an unspecified epoch; only differences between two calls mean
    // anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double CpuSeconds(const rusage& u) {
    // User plus system time; the microsecond parts are summed before the division, so they can
    // carry past a second.
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
    rusage u{};
    // RUSAGE_THREAD counts only the calling thread, here the reader.
    getrusage(RUSAGE_THREAD, &u);
    return CpuSeconds(u);
}

double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return CpuSeconds(u);
}

double PidCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name is in parentheses and may contain spaces, so parsing starts after the last
    // ')'. An unreadable file gives empty text and a result of 0.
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

CConfig* LoadConfig() {
    CConfig* config = GetConfig();
    if (!config->IsLoaded()) {
        std::fprintf(stderr, "%s\n", config->LoadError().c_str());
        // Prints the load error and returns null; the caller must not go on with the config.
        return nullptr;
    }
    // Port 0 lets each run take a free port; RunOurStream reads the real one back with
    // server.Port().
    config->port = 0;
    config->cpu1 = 101;
    config->cpu2 = 101;
    return config;
}

bool StartServer(CHTTPServer& server, std::atomic<CHTTPLiveSource*>* live) {
    server.bindAddress = INADDR_LOOPBACK;
    // Each new live source is published to *live, replacing the previous one, so that
    // OurCaptureClock reads the current source's manager.
    server.liveSourceFactory = [live] {
        auto source = std::make_unique<CHTTPLiveSource>();
        if (live != nullptr) {
            *live = source.get();
        }
        return source;
    };
    if (!server.Start()) {
        std::fprintf(stderr, "cannot start the server\n");
        return false;
    }
    return true;
}

int Connect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        // -1 when the connection fails; ReadStream returns an empty Reading for it without
        // waiting.
        return -1;
    }
    timeval tv{kSilenceMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

int RequestDisplay(uint16_t port) {
    const int fd = Connect(port);
    const std::string request = "GET /Display HTTP/1.1\r\nUser-Agent: bench\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

void WaitForNoClients(CHTTPServer& server) {
    // At most 300 × 10 ms, about 3 seconds; it returns even if clients remain.
    for (int i = 0; i < 300 && server.ClientCount() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Reading ReadStream(int fd, const ReadOptions& options) {
    Reading r;
    if (fd < 0) { // not connected: poll would wait out its whole bound on it
        return r;
    }
    TsBody body(options.http);
    bool started = false;
    const double start = Now();
    const double end = options.warmup + options.seconds;
    double windowStart = -1;
    double cpuStart = 0;
    std::vector<uint8_t> buffer(1 << 16);
    while (Now() - start < end) {
        // A peer's pipe has no receive timeout of its own: the wait is bounded here.
        const double left = started ? 0 : std::max(0.0, end - (Now() - start));
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left * 1000) + kSilenceMs) <= 0) {
            break;
        }
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) {
            break;
        }
        started = true;
        const double arrival = Now();
        const uint32_t arrivalMs = options.captureMs ? TimeGetTime() : 0;
        body.Feed(buffer.data(), static_cast<size_t>(n));
        // Nothing is counted until the HTTP header has been parsed; the status is recorded once.
        if (!body.HeaderDone()) {
            continue;
        }
        if (r.status.empty()) {
            r.status = body.Status();
        }
        // Frames that arrive during the warm-up count only in allFrames.
        const bool measuring = arrival - start >= options.warmup;
        if (measuring && windowStart < 0) {
            windowStart = arrival;
            cpuStart = ThreadCpuSeconds();
        }
        while (const uint8_t* packet = body.NextPacket()) {
            if ((packet[1] & 0x40) == 0) { // no payload_unit_start_indicator
                continue;
            }
            // byte 3: 2 bits adaptation_field_control; an adaptation field's length in byte 4
            const size_t payload = (packet[3] & 0x20) ? 5u + packet[4] : 4u;
            const uint8_t* pes = packet + payload;
            // The size check keeps pes[0] to pes[3] inside the packet; 00 00 01 E0 is the start of
            // a video PES.
            if (payload + 4 > kTsPacket || pes[0] != 0 || pes[1] != 0 || pes[2] != 1 ||
                pes[3] != 0xE0) {
                continue;
            }
            ++r.allFrames;
            if (!measuring) {
                continue;
            }
            ++r.frames;
            // PES byte 7 bit 7: a PTS in bytes 9 to 13.
            if (options.captureMs && payload + 14 <= kTsPacket && (pes[7] & 0x80)) {
                // The unsigned subtraction, then the cast to int32_t, gives a signed difference
                // that holds even when the 32-bit millisecond clock wraps.
                r.latencyMs.push_back(static_cast<int32_t>(
                    arrivalMs - static_cast<uint32_t>(options.captureMs(ReadPts(pes + 9)))));
            }
        }
    }
    // Stays at zero when nothing arrived after the warm-up, which leaves seconds and readerCpu at
    // 0.
    if (windowStart > 0) {
        r.seconds = Now() - windowStart;
        r.readerCpu = ThreadCpuSeconds() - cpuStart;
    }
    return r;
}

std::vector<uint32_t> MovingPattern(int width, int height) {
    // The pattern is twice as wide as requested. Each pixel is 0x00RRGGBB, and each component lies
    // in 28 to 228 because 128 ± 100 times a sine.
    const int pw = width * 2;
    std::vector<uint32_t> px(static_cast<size_t>(pw) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < pw; ++x) {
            const double t = x * 0.02 + std::sin(y * 0.03) * 2;
            const auto r = static_cast<uint32_t>(128 + 100 * std::sin(t));
            const auto g = static_cast<uint32_t>(128 + 100 * std::sin(t * 1.3 + y * 0.01));
            const auto b = static_cast<uint32_t>(128 + 100 * std::cos(t * 0.7));
            px[static_cast<size_t>(y) * pw + x] = (r << 16) | (g << 8) | b;
        }
    }
    return px;
}

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    // Nearest rank below, with no interpolation: 20 values at q = 0.95 give index 18.05, truncated
    // to 18. An empty input gives 0.
    return v[static_cast<size_t>(q * (v.size() - 1))];
}

void PrintRow(const PipelineRow& r) {
    // Example: 300 frames in 10 s with 2 s of CPU print 30 fps, 6.67 ms CPU per frame and 20 % of
    // a core.
    const double fps = r.seconds > 0 ? r.frames / r.seconds : 0;
    const double msPerFrame = r.frames > 0 ? 1000.0 * r.cpu / r.frames : 0;
    std::printf("%-28s %7.1f fps  %7.2f ms CPU/frame  %5.0f %% of a core", r.name.c_str(), fps,
                msPerFrame, r.seconds > 0 ? 100.0 * r.cpu / r.seconds : 0);
    if (!r.latency.empty()) {
        std::printf("  latency median %.0f ms, p95 %.0f ms", Percentile(r.latency, 0.5),
                    Percentile(r.latency, 0.95));
    }
    std::printf("\n");
    // Flushed so each row appears as soon as it is done, even when the output is piped.
    std::fflush(stdout);
}

void PrintRatio(const char* what, const PipelineRow& a, const PipelineRow& b) {
    // Prints a over b; the guards keep each division from running on a zero frame count or zero
    // CPU.
    if (a.frames > 0 && b.frames > 0 && b.cpu > 0) {
        std::printf("   ratio %s: fps %.2f, CPU per frame %.2f\n", what,
                    (a.frames / a.seconds) / (b.frames / b.seconds),
                    (a.cpu / a.frames) / (b.cpu / b.frames));
    }
}

CaptureClock OurCaptureClock(const std::atomic<CHTTPLiveSource*>& live) {
    // Captures the atomic by reference, so it must outlive the returned clock. The PTS is in 90
    // kHz ticks: 9000 ticks left after both leads are taken off give StartTime() + 100 ms. Before
    // any source exists, it returns 0.
    return [&live](uint32_t pts) {
        CHTTPLiveSource* source = live.load();
        // Pictures are stamped later than their capture by the sound's lead, and the
        // multiplexer writes every PTS its clock lead later still.
        return source != nullptr
                   ? source->Manager().StartTime() +
                         (pts - source->Manager().AudioLead() - CTSMuxer::kPcrLead) / 90.0
                   : 0.0;
    };
}

PipelineRow RunOurStream(CHTTPServer& server, const std::atomic<CHTTPLiveSource*>& live,
                         const std::string& name, double warmup, double seconds) {
    PipelineRow row;
    row.name = name;
    const int fd = RequestDisplay(server.Port());
    const double cpu0 = ProcessCpuSeconds();
    const double t0 = Now();
    Reading r =
        ReadStream(fd, {.warmup = warmup, .seconds = seconds, .captureMs = OurCaptureClock(live)});
    // The window's share of the process time, less what the reader itself spent.
    const double total = ProcessCpuSeconds() - cpu0;
    const double elapsed = Now() - t0;
    row.frames = r.frames;
    row.seconds = r.seconds;
    // Process CPU minus the reader's, scaled to the measured window on the assumption that it is
    // spread evenly. Example: 3 s total, 0.5 s reader, a 10 s window in 12.5 s elapsed give 2.5 ×
    // 0.8 = 2 s.
    row.cpu = (total - r.readerCpu) * (r.seconds / elapsed);
    row.latency = std::move(r.latencyMs);
    ::close(fd);
    // Lets the server drop this client, so the next run starts with none.
    WaitForNoClients(server);
    return row;
}

bool Verbose() {
    // Any value, even an empty one, turns it on.
    return std::getenv("OV_BENCH_VERBOSE") != nullptr;
}

// args is taken by value and kept alive through the spawn, because argv points into its strings.
// stdin is /dev/null, stdout goes to the given fd or to /dev/null, stderr goes to a truncated
// file, and fd 3 is optional. Returns -1 when the spawn fails.
pid_t Spawn(std::vector<std::string> args, const ChildFds& fds) {
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (fds.stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, fds.stdoutFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, fds.stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fds.fd3 >= 0) {
        posix_spawn_file_actions_adddup2(&actions, fds.fd3, 3);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void Stop(pid_t pid, int signal) {
    // pid ≤ 0, such as a failed Spawn's -1, is ignored; otherwise waitpid reaps the child after
    // the signal.
    if (pid > 0) {
        ::kill(pid, signal);
        ::waitpid(pid, nullptr, 0);
    }
}

std::vector<std::string> FfmpegGrabArgs(int width, int height, uint32_t fps, uint32_t bitrate,
                                        const std::string& logLevel,
                                        const std::vector<std::string>& output) {
    // The X display falls back to ":0" when DISPLAY is unset.
    const char* display = std::getenv("DISPLAY");
    std::vector<std::string> args = {"ffmpeg",
                                     "-nostdin",
                                     "-v",
                                     logLevel,
                                     "-thread_queue_size",
                                     "256",
                                     "-f",
                                     "x11grab",
                                     "-framerate",
                                     std::to_string(fps),
                                     "-video_size",
                                     std::to_string(width) + "x" + std::to_string(height),
                                     "-i",
                                     display != nullptr ? display : ":0",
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
                                     "mpegts"};
    // The caller's output arguments come last, after "-f mpegts", so they name where the stream
    // goes.
    args.insert(args.end(), output.begin(), output.end());
    return args;
}

} // namespace bench
