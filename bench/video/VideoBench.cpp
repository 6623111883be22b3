// Measures the video half of the pipeline on the X display in $DISPLAY:
//   1. x264 presets on captured 1080p desktop frames: encode time and PSNR (picks the preset);
//   2. per frame at 1920x1080 and 1280x720, 30 fps for a few seconds: capture + conversion
//      time, encode time, and CPU (our process plus the X server); the same CPU figure for an
//      ffmpeg x11grab + libx264 pipeline with the same settings, and the ratio ours/theirs;
//   3. the processor cycles per pixel that follow, for the settings' `f`.
// The desktop gets a busy static picture with a moving "video" window on it, so both
// pipelines see the same content. Usage: video_bench [seconds per run, default 3]

#include "bench/common/BenchSupport.h"
#include "config/CConfig.h"
#include "encoding/CAVCCodec.h"
#include "pipeline/CVideoSource.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
extern "C" {
#include <x264.h>
}
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Every run uses these encoder settings. Profile copies them into the device profile and RunFfmpeg
// passes the same values to ffmpeg, so a GOP of 90 frames means one key frame every 3 s at 30 fps.
constexpr uint32_t kFps = 30;
constexpr uint32_t kBitrate = 6000000;
constexpr uint32_t kGop = 90;
// Each size is measured this many times per pipeline, and the run with the lowest CPU total is
// kept.
constexpr int kRepeats = 2;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The X server's process, found by its display argument, for its share of the grab.
int FindXServer(const std::string& display) {
    // Scans every numeric /proc entry and returns the first one whose program name contains Xvfb
    // or Xorg and which has an argument exactly equal to the display string. It returns -1 when
    // /proc cannot be opened or no such process exists.
    DIR* d = opendir("/proc");
    if (d == nullptr) {
        return -1;
    }
    int found = -1;
    while (dirent* e = readdir(d)) {
        // Entries such as "self" or "." parse as 0 and are skipped.
        const int pid = std::atoi(e->d_name);
        if (pid <= 0) {
            continue;
        }
        std::ifstream f("/proc/" + std::string(e->d_name) + "/cmdline", std::ios::binary);
        std::string cmd((std::istreambuf_iterator<char>(f)), {});
        std::vector<std::string> args;
        // cmdline holds the arguments separated by NUL bytes. For "Xvfb\0:1\0" the loop yields
        // "Xvfb" at p=0, then ":1" at p=5, and stops at p=8, the size, so the trailing NUL adds no
        // empty argument.
        for (size_t p = 0; p < cmd.size();) {
            const size_t z = cmd.find('\0', p);
            args.push_back(cmd.substr(p, z == std::string::npos ? std::string::npos : z - p));
            p = z == std::string::npos ? cmd.size() : z + 1;
        }
        if (args.size() >= 2 && (args[0].find("Xvfb") != std::string::npos ||
                                 args[0].find("Xorg") != std::string::npos)) {
            // Matching the whole argument keeps ":1" from matching a server started on ":10".
            if (std::find(args.begin(), args.end(), display) != args.end()) {
                found = pid;
                break;
            }
        }
    }
    closedir(d);
    return found;
}

// A desktop-like static picture (bands, "text" lines, blocks) with a 640x360 window whose
// content scrolls at 30 fps, painted by a thread of its own.
class Scene {
public:
    // Opening the display is retried five more times, 200 ms apart, so a server that is still
    // starting gets about a second. If it never opens, the constructor returns early and Ok
    // reports false.
    explicit Scene(bool fullMotion) : display_(XOpenDisplay(nullptr)), fullMotion_(fullMotion) {
        for (int attempt = 0; display_ == nullptr && attempt < 5; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            display_ = XOpenDisplay(nullptr);
        }
        if (display_ == nullptr) {
            return;
        }
        const int w = DisplayWidth(display_, 0);
        const int h = DisplayHeight(display_, 0);
        Window root = DefaultRootWindow(display_);
        // One 32-bit word per pixel, in the 24-bit ZPixmap layout that XCreateImage below is
        // given.
        std::vector<uint32_t> px(static_cast<size_t>(w) * h);
        // A fixed seed makes the generated picture the same on every run, so both pipelines and
        // all repeated runs encode identical content.
        std::mt19937 rng(7);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // Horizontal bands 120 rows tall cycle through three background colours, and the
                // left 260 columns form a strip whose shade alternates every 40 rows.
                const uint32_t band = (y / 120) % 3;
                uint32_t c = band == 0 ? 0xF4F4F4 : band == 1 ? 0xFFFFFF : 0xE8EEF6;
                if (x < 260) {
                    c = 0x2B3A55 + ((y / 40) % 2) * 0x0A0A0A;
                }
                px[static_cast<size_t>(y) * w + x] = c;
            }
        }
        // Lines of "words": dark dashes of random length.
        for (int y = 30; y < h - 20; y += 18) {
            // Rows of words start every 18 lines. Each word is 9 lines high and 10 to 69 pixels
            // long, followed by a gap of 6 to 15 pixels, and the (rng() & 3) test darkens about
            // three in four of its pixels.
            for (int x = 300; x < w - 60;) {
                const int len = 10 + static_cast<int>(rng() % 60);
                for (int yy = y; yy < y + 9; ++yy) {
                    for (int xx = x; xx < std::min(x + len, w); ++xx) {
                        if ((rng() & 3) != 0) {
                            px[static_cast<size_t>(yy) * w + xx] = 0x202020 + (rng() % 0x40);
                        }
                    }
                }
                x += len + 6 + static_cast<int>(rng() % 10);
            }
        }
        // The image borrows px's storage. Passing bytes_per_line 0 lets Xlib compute it from the
        // width and the 32-bit pad.
        XImage* img = XCreateImage(display_, DefaultVisual(display_, 0), 24, ZPixmap, 0,
                                   reinterpret_cast<char*>(px.data()), w, h, 32, 0);
        Pixmap pm = XCreatePixmap(display_, root, w, h, 24);
        GC gc = XCreateGC(display_, pm, 0, nullptr);
        XPutImage(display_, pm, gc, img, 0, 0, 0, 0, w, h);
        // XDestroyImage would free the data pointer, which belongs to the vector, so the pointer
        // is detached first.
        img->data = nullptr;
        XDestroyImage(img);
        XSetWindowAttributes a{};
        // override_redirect keeps a window manager from moving or decorating the full-screen
        // window. The background pixmap lets the server repaint it by itself whenever it is
        // exposed.
        a.override_redirect = True;
        a.background_pixmap = pm;
        desk_ = XCreateWindow(display_, root, 0, 0, w, h, 0, CopyFromParent, InputOutput,
                              CopyFromParent, CWOverrideRedirect | CWBackPixmap, &a);
        XMapRaised(display_, desk_);
        XFreeGC(display_, gc);
        // The window's background keeps the pixmap's content, so the pixmap can be freed right
        // after the window is made.
        XFreePixmap(display_, pm);
        // XSync makes sure the desktop is mapped before the text window or the moving window is
        // put over it.
        XSync(display_, False);
        // The full-motion scene covers the whole screen with the moving window, so the text window
        // appears only in the desktop scene.
        if (!fullMotion_) {
            ShowText(root);
        }
        running_ = true;
        // The thread is started last, after every member it reads is set. The destructor clears
        // running_ and joins it before touching the display.
        motion_ = std::thread([this, w, h] { Animate(w, h); });
    }
    ~Scene() {
        // The animation loop checks running_ once per 33 ms period, so the join waits at most
        // about one frame.
        running_ = false;
        if (motion_.joinable()) {
            motion_.join();
        }
        if (textPid_ > 0) {
            kill(textPid_, SIGTERM);
            waitpid(textPid_, nullptr, 0);
        }
        if (display_ != nullptr) {
            XDestroyWindow(display_, desk_);
            XCloseDisplay(display_);
        }
    }
    bool Ok() const { return display_ != nullptr; }

private:
    // Real text in the X server's own fonts: a page of a licence in an xmessage window.
    // Returns once the window is mapped (or after 3 s without it).
    void ShowText(Window root) {
        // Without the licence file no text window is shown and textPid_ stays -1, so the
        // destructor has no child to stop.
        const char* file = "/usr/share/common-licenses/GPL-3";
        if (access(file, R_OK) != 0) {
            return;
        }
        // SubstructureNotify is selected on the root before forking, and XSync makes sure the
        // server has it, so the MapNotify of xmessage's top-level window cannot be missed. The
        // selection is removed again afterwards.
        XSelectInput(display_, root, SubstructureNotifyMask);
        XSync(display_, False);
        textPid_ = fork();
        if (textPid_ == 0) {
            execlp("xmessage", "xmessage", "-geometry", "1640x1040+270+20", "-file", file,
                   static_cast<char*>(nullptr));
            // Reached only if exec fails. _exit keeps the child from running the parent's atexit
            // handlers and flushing its streams.
            _exit(127);
        }
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (Clock::now() < deadline) {
            XEvent ev;
            // XCheckTypedEvent does not block, so the loop polls every 20 ms. A MapNotify for the
            // desktop window itself is consumed and ignored.
            if (XCheckTypedEvent(display_, MapNotify, &ev) && ev.xmap.window != desk_) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        XSelectInput(display_, root, NoEventMask);
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // its first paint
    }

    void Animate(int screenW, int screenH) {
        // The thread uses a connection of its own because it draws while the main thread keeps
        // using display_.
        Display* d = XOpenDisplay(nullptr);
        // In full motion the window covers the screen. Otherwise it is 640x360, centred
        // horizontally with its centre a third of the way down: at 1920x1080 it sits at 640,180.
        const int vw = fullMotion_ ? screenW : 640;
        const int vh = fullMotion_ ? screenH : 360;
        // The source image is declared twice the window width. Since offset stays below vw, the
        // vw-wide slice read at offset never passes the image's right edge.
        const int pw = vw * 2;
        std::vector<uint32_t> px = bench::MovingPattern(vw, vh);
        XImage* img = XCreateImage(d, DefaultVisual(d, 0), 24, ZPixmap, 0,
                                   reinterpret_cast<char*>(px.data()), pw, vh, 32, 0);
        XSetWindowAttributes a{};
        a.override_redirect = True;
        const int vx = fullMotion_ ? 0 : screenW / 2 - vw / 2;
        const int vy = fullMotion_ ? 0 : screenH / 3 - vh / 2;
        Window video = XCreateWindow(d, DefaultRootWindow(d), vx, vy, vw, vh, 0, CopyFromParent,
                                     InputOutput, CopyFromParent, CWOverrideRedirect, &a);
        XMapRaised(d, video);
        GC gc = XCreateGC(d, video, 0, nullptr);
        int offset = 0;
        auto next = Clock::now();
        while (running_) {
            // Each period copies a slice shifted by the current offset, which makes the content
            // scroll. XSync waits until the server has processed the copy, so drawing work does
            // not queue up.
            XPutImage(d, video, gc, img, offset, 0, 0, 0, vw, vh);
            XSync(d, False);
            // The picture moves six pixels per frame. With vw 640 the offset takes 107 values (0
            // to 636) before wrapping, about 3.5 s.
            offset = (offset + 6) % vw;
            // The deadline advances a fixed 33 ms from the previous one, so drawing time does not
            // add up as drift. The rate is about 30.3 frames per second.
            next += std::chrono::milliseconds(33);
            std::this_thread::sleep_until(next);
        }
        img->data = nullptr;
        XDestroyImage(img);
        XFreeGC(d, gc);
        XDestroyWindow(d, video);
        XCloseDisplay(d);
    }

    Display* display_;
    bool fullMotion_;
    Window desk_ = 0;
    pid_t textPid_ = -1;
    std::atomic<bool> running_{false};
    std::thread motion_;
};

// Holds the per-frame averages of one run. frames stays 0 when an ffmpeg run fails, and main uses
// that to tell failures apart.
struct Figures {
    double captureMs = 0; // capture + conversion, wall, per frame
    double encodeMs = 0;  // wall, per frame
    double cpuMs = 0;     // our process, per frame
    double xCpuMs = 0;    // the X server, per frame
    int frames = 0;
    int width = 0; // the frame actually captured (the settings round sizes to 16)
    int height = 0;
};

// Starts from the configured default profile, overrides rate, GOP and bitrate with the constants
// (maximum equal to target), and removes both bars, so every run encodes with the same stream
// parameters.
DeviceProfile Profile() {
    DeviceProfile p = GetConfig()->GetDeviceProfile("Default", 0);
    p.fps = kFps;
    p.gop = kGop;
    p.targetbitrate = kBitrate;
    p.maxbitrate = kBitrate;
    p.sidebar = 0;
    p.topbar = 0;
    return p;
}

// Our pipeline at 30 fps for `seconds`: capture, convert, encode, one frame per period.
Figures RunOurs(int w, int h, double seconds, int xpid) {
    // Selecting a rectangle of the requested size anchored at 0,0 in the shared configuration
    // decides what CVideoSource captures. The codec is then sized from the source's actual width
    // and height.
    CConfig* cfg = GetConfig();
    cfg->full = false;
    cfg->SetSelectRect(0, 0, w, h);
    const DeviceProfile profile = Profile();
    CVideoSource source;
    source.Init(profile, cfg->GetCaptureRect());
    CAVCCodec codec;
    codec.Init(profile, source.Width(), source.Height());
    // I420 needs 1.5 bytes per pixel, so 1920x1080 gives 3,110,400 bytes.
    MediaBufferPtr raw = MediaBuffer::Create(source.Width() * source.Height() * 3 / 2);
    MediaBufferPtr out = MediaBuffer::Create(source.Width() * source.Width());
    // One frame outside the measurement: the first grab sets up the shared memory.
    source.Capture(*raw);
    codec.EncodeFrame(*raw, *out);

    Figures f;
    f.width = static_cast<int>(source.Width());
    f.height = static_cast<int>(source.Height());
    // At 30 fps, 3 s gives 90 measured frames.
    const int frames = static_cast<int>(seconds * kFps);
    // Process CPU covers every thread of this process and is measured across the whole paced loop.
    // The X server's share is read the same way from its pid.
    const double cpu0 = bench::ProcessCpuSeconds();
    const double x0 = bench::PidCpuSeconds(xpid);
    auto next = Clock::now();
    for (int i = 0; i < frames; ++i) {
        const auto t0 = Clock::now();
        source.Capture(*raw);
        const auto t1 = Clock::now();
        codec.EncodeFrame(*raw, *out);
        const auto t2 = Clock::now();
        f.captureMs += Seconds(t1 - t0) * 1000;
        f.encodeMs += Seconds(t2 - t1) * 1000;
        // Frames are scheduled on an absolute grid of 33,333 µs, so a slow frame shortens the
        // following sleep instead of lowering the rate.
        next += std::chrono::microseconds(1000000 / kFps);
        std::this_thread::sleep_until(next);
    }
    f.frames = frames;
    // CPU time counts only work, not the sleeps, so dividing by frames gives processor time per
    // frame.
    f.cpuMs = (bench::ProcessCpuSeconds() - cpu0) * 1000 / frames;
    f.xCpuMs = (bench::PidCpuSeconds(xpid) - x0) * 1000 / frames;
    f.captureMs /= frames;
    f.encodeMs /= frames;
    return f;
}

// ffmpeg grabbing and encoding the same area with the same settings, paced at 30 fps.
Figures RunFfmpeg(int w, int h, double seconds, int xpid, const std::string& display) {
    // Uses the same frame count as RunOurs. -frames:v ends ffmpeg after that many frames and the
    // null muxer discards the output, so only capture and encoding cost CPU.
    const int frames = static_cast<int>(seconds * kFps);
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const std::string kbps = std::to_string(kBitrate / 1000) + "k";
    const std::string gop = std::to_string(kGop);
    const std::string fps = std::to_string(kFps);
    const std::string count = std::to_string(frames);
    std::vector<std::string> args = {"ffmpeg",
                                     "-nostdin",
                                     "-v",
                                     "fatal",
                                     "-f",
                                     "x11grab",
                                     "-framerate",
                                     fps,
                                     "-video_size",
                                     size,
                                     "-i",
                                     display + "+0,0",
                                     "-frames:v",
                                     count,
                                     "-c:v",
                                     "libx264",
                                     "-preset",
                                     CAVCCodec::kPreset,
                                     "-tune",
                                     "zerolatency",
                                     "-profile:v",
                                     "baseline",
                                     "-level",
                                     "4.1",
                                     "-b:v",
                                     kbps,
                                     "-maxrate",
                                     kbps,
                                     "-bufsize",
                                     kbps,
                                     "-g",
                                     gop,
                                     "-keyint_min",
                                     gop,
                                     "-sc_threshold",
                                     "0",
                                     "-bf",
                                     "0",
                                     "-refs",
                                     "1",
                                     "-x264-params",
                                     "aud=1",
                                     "-pix_fmt",
                                     "yuv420p",
                                     "-f",
                                     "null",
                                     "-"};
    Figures f;
    // The X server reading spans the whole life of the child, start-up included.
    const double x0 = bench::PidCpuSeconds(xpid);
    // In the child, execvp needs writable char pointers, taken from the strings in args, and a
    // terminating null.
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execvp("ffmpeg", argv.data());
        _exit(127);
    }
    int status = 0;
    rusage u{};
    // wait4 both waits for ffmpeg and returns its resource usage, which gives its total CPU time
    // without sampling /proc.
    wait4(pid, &status, 0, &u);
    // An abnormal end, a non-zero exit or a failed exec (status 127) returns Figures with frames
    // 0.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return f;
    }
    const double cpu = bench::CpuSeconds(u);
    f.frames = frames;
    f.cpuMs = cpu * 1000 / frames;
    f.xCpuMs = (bench::PidCpuSeconds(xpid) - x0) * 1000 / frames;
    return f;
}

// x264 presets on the same captured frames: encode time and PSNR at the adapter's settings.
void ComparePresets(int frames, const char* sceneName) {
    // All presets encode the same frames, captured once up front, so differences come from the
    // preset alone.
    CConfig* cfg = GetConfig();
    cfg->full = false;
    cfg->SetSelectRect(0, 0, 1920, 1080);
    const DeviceProfile profile = Profile();
    CVideoSource source;
    source.Init(profile, cfg->GetCaptureRect());
    const uint32_t w = source.Width(), h = source.Height();
    std::vector<MediaBufferPtr> captured;
    auto next = Clock::now();
    for (int i = 0; i < frames; ++i) {
        // Capture is paced at 30 fps like the pipelines, so the moving window advances between
        // stored frames as it would live.
        captured.push_back(MediaBuffer::Create(w * h * 3 / 2));
        source.Capture(*captured.back());
        next += std::chrono::microseconds(1000000 / kFps);
        std::this_thread::sleep_until(next);
    }
    std::printf("\nx264 presets, %ux%u, scene: %s, %u kbit/s CBR, %d frames\n", w, h, sceneName,
                kBitrate / 1000, frames);
    std::printf("%-10s %10s %10s %10s %10s\n", "preset", "ms/frame", "cpu ms", "PSNR dB", "SSIM");
    for (const char* preset : {"ultrafast", "superfast", "veryfast", "faster"}) {
        x264_param_t p;
        CAVCCodec::FillEncoderParams(p, w, h, kFps, kBitrate, kGop, preset);
        // Each preset is filled in by the codec's own parameter function, then PSNR and SSIM are
        // switched on.
        p.analyse.b_psnr = 1;
        p.analyse.b_ssim = 1;
        p.i_log_level = X264_LOG_INFO; // x264 computes PSNR and SSIM only at this level
        x264_t* enc = x264_encoder_open(&p);
        double wall = 0, psnr = 0, ssim = 0;
        const double cpu0 = bench::ProcessCpuSeconds();
        for (int i = 0; i < frames; ++i) {
            x264_picture_t pic, outPic;
            x264_picture_init(&pic);
            pic.img.i_csp = X264_CSP_I420;
            pic.img.i_plane = 3;
            // These are the planes of the I420 buffer: luma at 0, U at w*h and V at w*h*5/4. For
            // 1920x1080 the chroma planes start at 2,073,600 and 2,592,000, and their strides are
            // half the width.
            uint8_t* y = captured[i]->data.get();
            pic.img.plane[0] = y;
            pic.img.plane[1] = y + w * h;
            pic.img.plane[2] = y + w * h * 5 / 4;
            pic.img.i_stride[0] = static_cast<int>(w);
            pic.img.i_stride[1] = pic.img.i_stride[2] = static_cast<int>(w / 2);
            pic.i_pts = i;
            x264_nal_t* nals;
            int n;
            const auto t0 = Clock::now();
            x264_encoder_encode(enc, &nals, &n, &pic, &outPic);
            // Only the encode call is timed. PSNR and SSIM are summed per frame and divided by the
            // frame count when printed.
            wall += Seconds(Clock::now() - t0);
            psnr += outPic.prop.f_psnr_avg;
            ssim += outPic.prop.f_ssim;
        }
        const double cpu = bench::ProcessCpuSeconds() - cpu0;
        x264_encoder_close(enc);
        std::printf("%-10s %10.2f %10.2f %10.2f %10.4f\n", preset, wall * 1000 / frames,
                    cpu * 1000 / frames, psnr / frames, ssim / frames);
    }
}

} // namespace

int main(int argc, char** argv) {
    const char* display = std::getenv("DISPLAY");
    // A missing display is reported but exits with 0, so the bench counts as skipped rather than
    // failed.
    if (display == nullptr || *display == '\0') {
        std::printf("video_bench: no X display (DISPLAY unset), nothing measured\n");
        return 0;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    // Settings of our own, never the user's.
    char tmpl[] = "/tmp/ovbench.XXXXXX";
    // mkdtemp replaces the Xs with a unique directory name. XDG_CONFIG_HOME is pointed there
    // before the first GetConfig, and the directory is removed at the end.
    const std::string home = mkdtemp(tmpl);
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    CConfig* cfg = GetConfig();
    cfg->tv = false;

    const int xpid = FindXServer(display);
    // hardware_concurrency may report 0, so at least one core is assumed.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // cpukhz is treated as a total and divided among the cores: 24,000,000 kHz over 8 cores gives
    // 3 GHz each.
    const double coreHz = cfg->cpukhz.load() * 1000.0 / cores;
    std::printf("video_bench: DISPLAY %s, X server pid %d, %u processors, %.0f MHz each "
                "(cpukhz %u), preset %s\n",
                display, xpid, cores, coreHz / 1e6, cfg->cpukhz.load(), CAVCCodec::kPreset);

    // Each scene lives for one iteration. Its destructor stops the animation, ends xmessage and
    // removes the desktop window before the next scene is built.
    for (const bool fullMotion : {false, true}) {
        Scene scene(fullMotion);
        if (!scene.Ok()) {
            std::printf("video_bench: cannot open the display\n");
            return 1;
        }
        const char* sceneName =
            fullMotion ? "full-screen motion" : "desktop text, 640x360 moving window";
        // What the X server spends on the scene itself, taken off both pipelines' share.
        const double idle0 = bench::PidCpuSeconds(xpid);
        // Measures the X server's CPU over an idle window of at most 2 s, per 30 fps frame: 30 ms
        // over 2 s is 60 frames, 0.5 ms each.
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 2.0)));
        const double sceneXMs =
            (bench::PidCpuSeconds(xpid) - idle0) * 1000 / (std::min(seconds, 2.0) * kFps);

        // The preset table uses the same capped duration, so it encodes at most 60 frames.
        ComparePresets(static_cast<int>(std::min(seconds, 2.0) * kFps), sceneName);
        std::printf("\nscene: %s; per frame at %u fps, best of %d runs of %.1f s; X cpu = the "
                    "server's share beyond the scene's own %.2f ms\n",
                    sceneName, kFps, kRepeats, seconds, sceneXMs);
        std::printf("%-10s %-8s %10s %10s %10s %10s %10s %8s\n", "size", "pipeline", "capture ms",
                    "encode ms", "cpu ms", "X cpu ms", "total ms", "ours/ff");
        for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{1280, 720}}) {
            // Alternating runs; the lower CPU figure of each counts, as other load on the
            // machine only ever adds to it.
            Figures ours = RunOurs(w, h, seconds, xpid);
            // ffmpeg grabs the size our source actually captured, so both rows cover the same
            // pixels.
            Figures theirs = RunFfmpeg(ours.width, ours.height, seconds, xpid, display);
            for (int rep = 1; rep < kRepeats; ++rep) {
                const Figures o = RunOurs(w, h, seconds, xpid);
                const Figures t = RunFfmpeg(ours.width, ours.height, seconds, xpid, display);
                // The lower CPU total wins. An ffmpeg run replaces the kept one only if it
                // succeeded, and any success replaces an earlier failure.
                if (o.cpuMs + o.xCpuMs < ours.cpuMs + ours.xCpuMs) {
                    ours = o;
                }
                if (t.frames != 0 &&
                    (theirs.frames == 0 || t.cpuMs + t.xCpuMs < theirs.cpuMs + theirs.xCpuMs)) {
                    theirs = t;
                }
            }
            // The scene's own X cost is taken off both pipelines and clamped at zero, since noise
            // between readings can make the difference negative.
            ours.xCpuMs = std::max(0.0, ours.xCpuMs - sceneXMs);
            theirs.xCpuMs = std::max(0.0, theirs.xCpuMs - sceneXMs);
            const double ourTotal = ours.cpuMs + ours.xCpuMs;
            const double theirTotal = theirs.cpuMs + theirs.xCpuMs;
            const std::string size = std::to_string(ours.width) + "x" + std::to_string(ours.height);
            std::printf("%-10s %-8s %10.2f %10.2f %10.2f %10.2f %10.2f %8s\n", size.c_str(), "ours",
                        ours.captureMs, ours.encodeMs, ours.cpuMs, ours.xCpuMs, ourTotal, "");
            if (theirs.frames == 0) {
                std::printf("%-10s %-8s (ffmpeg failed)\n", size.c_str(), "ffmpeg");
                continue;
            }
            std::printf("%-10s %-8s %10s %10s %10.2f %10.2f %10.2f %8.2f\n", size.c_str(), "ffmpeg",
                        "-", "-", theirs.cpuMs, theirs.xCpuMs, theirTotal, ourTotal / theirTotal);
            // Cycles per pixel: what `f` means to the frame-rate budget.
            const double cyclesPerPixel =
                ourTotal / 1000 * coreHz / (static_cast<double>(ours.width) * ours.height);
            // Cycles per pixel are the total per frame in seconds times one core's clock, divided
            // by the pixel count: 10 ms at 3 GHz over 1920x1080 gives about 14. The second figure
            // is that value doubled.
            std::printf("%-10s cycles per pixel (ours, with the X server's share): %.0f; "
                        "f for half the machine: %.0f\n",
                        size.c_str(), cyclesPerPixel, cyclesPerPixel * 2);
        }
    }
    // The configuration is destroyed before its directory is removed. remove_all takes an
    // error_code, so a failure does not throw.
    DestroyConfig();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
