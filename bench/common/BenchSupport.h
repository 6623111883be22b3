#pragma once

// What the end-to-end benchmarks share: clocks and processor readings, the loopback client,
// the MPEG-TS reader that counts delivered frames, and the peers' processes.

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

class CConfig;
class CHTTPLiveSource;
class CHTTPServer;

namespace bench {

// Seconds on the steady clock.
double Now();

// User + system time of a getrusage reading, in seconds.
double CpuSeconds(const rusage& u);
double ThreadCpuSeconds();
double ProcessCpuSeconds();
// User + system time of another process and its threads, from /proc; 0 when it is gone.
double PidCpuSeconds(pid_t pid);

// The settings, loaded, for a run on loopback: any port, and the governor out of the way
// (it reads the whole machine's load, which other work on a shared machine raises, and it
// would lower our frame rate mid-run; measured here is the pipeline itself). Null, with the
// reason on stderr, when they cannot be loaded.
CConfig* LoadConfig();
// Starts `server` on loopback making live sources, the newest of which `live` (if given)
// points at; false, with a line on stderr, when it cannot listen.
bool StartServer(CHTTPServer& server, std::atomic<CHTTPLiveSource*>* live);

// A TCP connection to `port` on loopback with a 5 s receive timeout; -1 when refused.
int Connect(uint16_t port);
// A connection to our server with a renderer's request for the live stream sent; -1 when
// refused.
int RequestDisplay(uint16_t port);
// Lets the last connection end and its pipeline stop before the next run (3 s at most).
void WaitForNoClients(CHTTPServer& server);

// Maps a video PTS (90 kHz) to its capture time in milliseconds on TimeGetTime's clock.
using CaptureClock = std::function<double(uint32_t pts)>;

struct ReadOptions {
    double warmup = 0;        // seconds read first and not counted
    double seconds = 0;       // the measured window after the warm-up
    bool http = true;         // an HTTP response header comes first (chunked coding undone)
    CaptureClock captureMs{}; // empty: no latency
};

struct Reading {
    size_t frames = 0;             // video PES starts in the measured window
    size_t allFrames = 0;          // including the warm-up
    double seconds = 0;            // length of the measured window
    double readerCpu = 0;          // processor time the reading thread spent in the window
    std::string status;            // the response's status line (HTTP)
    std::vector<double> latencyMs; // arrival of a frame's first byte less its capture time
};

// Reads MPEG-TS from `fd` for warm-up + window, counting video access units (PES of stream
// id 0xE0) by when their first packet arrives. Ends early when the stream ends, or when it
// stays silent for 5 s once started (until then, for the whole run and 5 s more).
Reading ReadStream(int fd, const ReadOptions& options);

// The `q` quantile (0 to 1) of `v`, the lower neighbour where it falls between two; 0 for none.
double Percentile(std::vector<double> v, double q);

// A smooth colour pattern twice as wide as `width` (0x00RRGGBB pixels, rows of 2 * width),
// for benches that slide it across the screen to make every block change.
std::vector<uint32_t> MovingPattern(int width, int height);

// One pipeline's run as the stream and Wayland benchmarks print it.
struct PipelineRow {
    std::string name;
    size_t frames = 0;
    double seconds = 0;
    double cpu = 0; // processor seconds spent by the pipeline in the window
    std::vector<double> latency;
};

// Frames per second, processor time per frame, share of a core and the latency, one line.
void PrintRow(const PipelineRow& r);
// "   ratio <what>: fps .., CPU per frame .." of `a` against `b`, when both delivered.
void PrintRatio(const char* what, const PipelineRow& a, const PipelineRow& b);

// Our capture clock: a video PTS back to when its picture was captured, through the newest
// live source's start; 0 while there is none.
CaptureClock OurCaptureClock(const std::atomic<CHTTPLiveSource*>& live);

// One renderer of our server for warm-up + `seconds`: the frames it received, the latency
// from capture to a frame's first byte, and the process's processor time in the window,
// less what the reader itself spent.
PipelineRow RunOurStream(CHTTPServer& server, const std::atomic<CHTTPLiveSource*>& live,
                         const std::string& name, double warmup, double seconds);

// Whether OV_BENCH_VERBOSE asks for the peers' logs and counts.
bool Verbose();

struct ChildFds {
    int stdoutFd = -1;                    // -1: /dev/null
    std::string stderrPath = "/dev/null"; // created or truncated
    int fd3 = -1;                         // handed to the child as its descriptor 3
};

// Starts `args` (searched in PATH) with its input from /dev/null; -1 when it cannot start.
pid_t Spawn(std::vector<std::string> args, const ChildFds& fds = {});
// Signals a spawned process and reaps it; nothing for a pid of 0 or less.
void Stop(pid_t pid, int signal = SIGTERM);

// ffmpeg doing our job as a peer: x11grab of the top-left `width` x `height` of DISPLAY and
// the default sound monitor, libx264 (ultrafast, zerolatency, baseline) and aac 128k into
// MPEG-TS, written to `output` (e.g. "pipe:1").
std::vector<std::string> FfmpegGrabArgs(int width, int height, uint32_t fps, uint32_t bitrate,
                                        const std::string& logLevel,
                                        const std::vector<std::string>& output);

} // namespace bench
