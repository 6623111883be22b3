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

#include "bench/common/BenchSupport.h"
#include "config/CConfig.h"
#include "http/CHTTPLiveSource.h"
#include "http/CHTTPServer.h"
#include "platform/portal/PortalSession.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace bench;

constexpr double kWarmupSeconds = 2.0; // pipelines start (encoder set-up, sound monitor)

// The wlroots portal sends a first picture only when the screen is repainted: repaint it a
// few times during the warm-up, without changing a pixel.
void KickDamage() {
    std::system("(for i in 1 2 3 4 5 6 7 8; do sleep 0.2; bed-damage; done) >/dev/null 2>&1 &");
}

PipelineRow RunOurs(CHTTPServer& server, std::atomic<CHTTPLiveSource*>& live,
                    const std::string& label, double seconds) {
    KickDamage();
    return RunOurStream(server, live, "orvella " + label, kWarmupSeconds, seconds);
}

// GStreamer's pipeline on a portal session of its own, its transport stream read from a
// pipe (no HTTP header). Like ours it repeats the last picture of a still screen at the
// profile's rate (pipewiresrc's keep-alive, videorate).
PipelineRow RunGStreamer(const std::string& label, uint32_t fps, uint32_t bitrate, double seconds) {
    PipelineRow row;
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
    if (::pipe2(out, O_CLOEXEC) != 0) {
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
    // sh execs gst-launch-1.0: the same process.
    const pid_t pid = Spawn({"sh", "-c", pipeline},
                            {.stdoutFd = out[1],
                             .stderrPath = Verbose() ? "/tmp/bench_wayland_gst.log" : "/dev/null",
                             .fd3 = remote.Get()});
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        std::printf("%-28s not run (no gst-launch-1.0)\n", row.name.c_str());
        return row;
    }
    KickDamage();
    const double cpu0 = PidCpuSeconds(pid);
    const double t0 = Now();
    const Reading r =
        ReadStream(out[0], {.warmup = kWarmupSeconds, .seconds = seconds, .http = false});
    const double elapsed = Now() - t0;
    row.frames = r.frames;
    row.seconds = r.seconds;
    row.cpu = (PidCpuSeconds(pid) - cpu0) * (r.seconds / elapsed);
    // Closed first: a pipeline blocked on a full pipe ends instead of keeping the wait.
    ::close(out[0]);
    Stop(pid, SIGINT);
    return row;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
    if (std::getenv("WAYLAND_DISPLAY") == nullptr || std::getenv("PULSE_SERVER") == nullptr) {
        std::fprintf(stderr, "bench_wayland runs inside scripts/wayland-bed with PULSE_SERVER\n");
        return 1;
    }
    const char* x11 = std::getenv("OV_X11_DISPLAY");
    CConfig* config = LoadConfig();
    if (config == nullptr) {
        return 1;
    }
    config->full = false;
    config->SetSelectRect(0, 0, 1280, 720);
    CHTTPServer server;
    std::atomic<CHTTPLiveSource*> live{nullptr};
    if (!StartServer(server, &live)) {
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
                xterm =
                    Spawn({"env", std::string("DISPLAY=") + x11, "xterm", "-geometry",
                           "100x30+100+100", "-e", "sh", "-c", "while :; do date +%s.%N; done"});
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        std::printf("-- %s\n", scene);
        ::setenv("ORVELLA_CAPTURE", "portal", 1);
        const PipelineRow portal = RunOurs(server, live, std::string("portal ") + scene, seconds);
        PrintRow(portal);
        PipelineRow xrow;
        if (x11 != nullptr) {
            ::setenv("DISPLAY", x11, 1);
            ::setenv("ORVELLA_CAPTURE", "x11", 1);
            xrow = RunOurs(server, live, std::string("x11 ") + scene, seconds);
            PrintRow(xrow);
            ::unsetenv("DISPLAY");
        }
        const PipelineRow gst = RunGStreamer(scene, profile.fps, profile.targetbitrate, seconds);
        PrintRow(gst);
        PrintRatio("portal/x11", portal, xrow);
        PrintRatio("portal/gstreamer", portal, gst);
        if (busy) {
            std::system("swaymsg -q '[app_id=ovbench-busy] kill'");
            Stop(xterm);
        }
    }
    server.Stop();
    return 0;
}
