/*
 * Checks that frames from CVideoSource, which keeps a picture and writes only what changed, always
 * equal a whole grab of the same moment converted to I420 with black bars, and that the blocks it
 * marks as unchanged really are unchanged. Painter draws on the X display and syncs after every
 * call, so a capture taken afterwards sees the drawing. WholeGrab builds the reference frame with
 * a separate X11 grabber and libyuv. SameFrame compares it with the captured frame outside the
 * pointer's box, and MarksHold checks the sameBlocks marks against the previous frame. Further
 * tests run two sources on one capture, some on a separate thread, and check how the capture
 * backend is chosen from environment variables.
 */
#include "TestEnv.h"
#include "config/CConfig.h"
#include "media/I420.h"
#include "pipeline/CVideoSource.h"
#include "platform/capture/CaptureBackend.h"
#include "platform/wayland/WaylandDesktopInfo.h"
#include "platform/x11/ScreenGrabber.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <gtest/gtest.h>
#include <libyuv/convert.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// A client that draws on the test display; every call returns once the server has drawn.
class Painter {
public:
    // Retries the connection because the test server may drop a quick reconnect during the
    // handshake.
    Painter() {
        for (int i = 0; i < 5 && d_ == nullptr; ++i) {
            d_ = XOpenDisplay(nullptr); // the server may drop a quick reconnect
        }
        if (d_ != nullptr) {
            root_ = DefaultRootWindow(d_);
            // One GC is shared by every drawing call; IncludeInferiors makes fills on the root
            // window draw over the child windows too, so drawing shows on screen wherever windows
            // lie.
            gc_ = XCreateGC(d_, root_, 0, nullptr);
            XSetSubwindowMode(d_, gc_, IncludeInferiors);
        }
    }
    // Windows are destroyed before the GC is freed and the display closed, since both need the
    // open connection.
    ~Painter() {
        if (d_ != nullptr) {
            for (::Window w : windows_) {
                XDestroyWindow(d_, w);
            }
            XFreeGC(d_, gc_);
            XCloseDisplay(d_);
        }
    }
    bool Ok() const { return d_ != nullptr; }
    Display* Dpy() const { return d_; }

    // Draws straight onto the root window and syncs, so the server has processed the fill before
    // the caller captures.
    void Fill(int x, int y, int w, int h, unsigned long rgb) {
        XSetForeground(d_, gc_, rgb);
        XFillRectangle(d_, root_, gc_, x, y, w, h);
        XSync(d_, False);
    }
    // Many one-pixel dots spread over the screen: more damage than is worth listing.
    void Scatter(int count, int seed) {
        // Positions come from mixing the seed and the index with unsigned arithmetic, which wraps
        // without undefined behaviour; the moduli keep x below 1900 and y below 1060, and the dots
        // are 1 to 3 pixels wide and 1 high.
        std::vector<XRectangle> dots;
        for (int i = 0; i < count; ++i) {
            const unsigned k =
                static_cast<unsigned>(seed) * 7919u + static_cast<unsigned>(i) * 104729u;
            dots.push_back({static_cast<short>((k * 13u) % 1900u),
                            static_cast<short>((k * 7u) % 1060u),
                            static_cast<unsigned short>(1 + i % 3), 1});
        }
        // The colour depends on the seed, so successive bursts with new seeds differ from what was
        // drawn before.
        XSetForeground(d_, gc_, 0x10E0A0u + static_cast<unsigned>(seed));
        XFillRectangles(d_, root_, gc_, dots.data(), static_cast<int>(dots.size()));
        XSync(d_, False);
    }
    ::Window AddWindow(int x, int y, int w, int h, unsigned long rgb) {
        XSetWindowAttributes a{};
        // Override-redirect keeps a window manager from placing or decorating the window, so it
        // appears exactly at (x, y).
        a.override_redirect = True;
        a.background_pixel = rgb;
        a.event_mask = ExposureMask;
        ::Window win =
            XCreateWindow(d_, root_, x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
        XMapRaised(d_, win);
        XEvent ev;
        // Waits for the first Expose, so the background is on screen before the pattern is drawn
        // over it.
        XWindowEvent(d_, win, ExposureMask, &ev);
        // A pattern inside, so a wrongly placed copy shows.
        XSetForeground(d_, gc_, rgb ^ 0xFFFFFFu);
        // For the 301 × 173 window the test adds, the inverted patch at (5, 7) is 100 × 43 pixels.
        XFillRectangle(d_, win, gc_, 5, 7, w / 3, h / 4);
        XSync(d_, False);
        windows_.push_back(win);
        return win;
    }
    // XMoveWindow alone does not wait for the server; the sync makes the move visible before the
    // next capture.
    void Move(::Window w, int x, int y) {
        XMoveWindow(d_, w, x, y);
        XSync(d_, False);
    }
    void Pointer(int x, int y) {
        XWarpPointer(d_, None, root_, 0, 0, 0, 0, x, y);
        XSync(d_, False);
    }
    // The pointer's box on the screen (its shape's size, placed by its hotspot).
    void PointerBox(int& x, int& y, int& w, int& h) {
        ::Window r = 0;
        ::Window c = 0;
        int wx = 0;
        int wy = 0;
        unsigned m = 0;
        // x and y receive the pointer's position on the root window, its hotspot.
        XQueryPointer(d_, root_, &r, &c, &x, &y, &wx, &wy, &m);
        w = h = 0;
        // If no cursor image is available, the box stays 0 × 0 at the hotspot and SameFrame then
        // skips no pointer pixels beyond chroma rounding.
        if (XFixesCursorImage* img = XFixesGetCursorImage(d_)) {
            x -= img->xhot;
            y -= img->yhot;
            w = img->width;
            h = img->height;
            XFree(img);
        }
    }

private:
    Display* d_ = nullptr;
    ::Window root_ = 0;
    GC gc_ = nullptr;
    std::vector<::Window> windows_;
};

// The frame a whole grab of this moment gives: the area grabbed at once, black bars, I420.
std::vector<uint8_t> WholeGrab(IScreenGrabber& grabber, int x, int y, int pw, int ph, int sb,
                               int tb) {
    // The frame is the grabbed picture plus a bar on each side, e.g. 320 × 240 with bars 3 and 5
    // gives 326 × 250.
    const int w = pw + 2 * sb;
    const int h = ph + 2 * tb;
    // Four zero bytes per pixel, so the bars and any area the grab does not fill convert to black.
    std::vector<uint8_t> canvas(static_cast<size_t>(w) * h * 4, 0);
    GrabbedImage image;
    EXPECT_TRUE(grabber.Grab(x, y, pw, ph, image));
    // If the grab fails, pixels stays null, no rows are copied and the reference is all black; the
    // EXPECT above records the failure.
    for (int row = 0; row < ph && image.pixels != nullptr; ++row) {
        // Each grabbed row goes tb rows down and sb pixels in; image.stride may exceed pw * 4, so
        // rows are read one at a time.
        std::memcpy(canvas.data() + (static_cast<size_t>(row + tb) * w + sb) * 4,
                    image.pixels + static_cast<size_t>(row) * image.stride,
                    static_cast<size_t>(pw) * 4);
    }
    std::vector<uint8_t> out(I420FrameBytes(w, h));
    // Chroma planes are half size rounded up, e.g. w = 326 gives 163 samples per row.
    const int cw = (w + 1) / 2;
    uint8_t* u = out.data() + static_cast<size_t>(w) * h;
    uint8_t* v = u + static_cast<size_t>(cw) * ((h + 1) / 2);
    // Converts the 4-byte-per-pixel canvas into the three planes that follow each other in `out`,
    // the layout CVideoSource writes.
    libyuv::ARGBToI420(canvas.data(), w * 4, out.data(), w, u, cw, v, cw, w, h);
    return out;
}

struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0; // frame pixels, end exclusive
    bool Has(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// Equal sample for sample, except inside `skip` (the pointer, widened to chroma blocks).
::testing::AssertionResult SameFrame(const uint8_t* got, const std::vector<uint8_t>& want, int w,
                                     int h, Box skip) {
    // The box is widened to even edges so every 2 × 2 block the pointer touches is skipped, e.g. x
    // 201..215 becomes 200..216.
    skip.x0 &= ~1;
    skip.y0 &= ~1;
    skip.x1 = (skip.x1 + 1) & ~1;
    skip.y1 = (skip.y1 + 1) & ~1;
    // Every mismatch is counted, but only the first one fills `first` (bad is 0 only then).
    int bad = 0;
    std::string first;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * w + x;
            if (!skip.Has(x, y) && got[i] != want[i] && bad++ == 0) {
                first = "Y at " + std::to_string(x) + "," + std::to_string(y) + ": " +
                        std::to_string(got[i]) + " != " + std::to_string(want[i]);
            }
        }
    }
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    for (int plane = 0; plane < 2; ++plane) {
        const size_t base = static_cast<size_t>(w) * h + static_cast<size_t>(plane) * cw * ch;
        for (int y = 0; y < ch; ++y) {
            for (int x = 0; x < cw; ++x) {
                const size_t i = base + static_cast<size_t>(y) * cw + x;
                // A chroma sample covers luma (2x, 2y) to (2x+1, 2y+1); since the box edges are
                // even, testing the top-left corner alone skips exactly the blocks inside it.
                if (!skip.Has(2 * x, 2 * y) && got[i] != want[i] && bad++ == 0) {
                    first = std::string(plane == 0 ? "U" : "V") + " at " + std::to_string(x) + "," +
                            std::to_string(y);
                }
            }
        }
    }
    if (bad == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << bad << " samples differ, first " << first;
}

// Every 16 × 16 block that `same` marks as unchanged is, in all three planes, what it was in
// `before` (the reader's previous frame): the encoder leaves such blocks, or a whole picture,
// uncoded on the strength of these marks.
::testing::AssertionResult MarksHold(const std::vector<uint8_t>& before, const uint8_t* frame,
                                     const std::vector<uint8_t>& same, int w, int h) {
    // Blocks are counted with rounding up, e.g. 352 × 272 gives 22 × 17 marks.
    const int bw = (w + 15) / 16;
    const int bh = (h + 15) / 16;
    // No marks, or no previous frame (the first capture), leaves nothing to check.
    if (same.empty() || before.empty()) {
        return ::testing::AssertionSuccess();
    }
    // The mark list must have exactly one entry per block, or the marks cannot be mapped onto the
    // frame.
    if (same.size() != static_cast<size_t>(bw) * bh) {
        return ::testing::AssertionFailure() << same.size() << " marks for " << bw << " x " << bh;
    }
    const size_t lumaSize = static_cast<size_t>(w) * h;
    const int cw = (w + 1) / 2;
    const size_t chromaSize = static_cast<size_t>(cw) * ((h + 1) / 2);
    for (int by = 0; by < bh; ++by) {
        for (int bx = 0; bx < bw; ++bx) {
            if (same[static_cast<size_t>(by) * bw + bx] == 0) {
                continue;
            }
            // Rows and columns are clipped with min so partial blocks at the right and bottom
            // edges are compared only over their real pixels.
            for (int row = by * 16; row < std::min(h, by * 16 + 16); ++row) {
                const size_t at = static_cast<size_t>(row) * w + bx * 16;
                const size_t n = static_cast<size_t>(std::min(16, w - bx * 16));
                if (std::memcmp(before.data() + at, frame + at, n) != 0) {
                    return ::testing::AssertionFailure()
                           << "block (" << bx << ", " << by << ") marked unchanged, luma differs";
                }
            }
            // A 16 × 16 luma block covers 8 × 8 samples in each chroma plane, at row by*8 and
            // column bx*8.
            for (int row = by * 8; row < std::min((h + 1) / 2, by * 8 + 8); ++row) {
                for (size_t plane : {lumaSize, lumaSize + chromaSize}) {
                    const size_t at = plane + static_cast<size_t>(row) * cw + bx * 8;
                    const size_t n = static_cast<size_t>(std::min(8, cw - bx * 8));
                    if (std::memcmp(before.data() + at, frame + at, n) != 0) {
                        return ::testing::AssertionFailure()
                               << "block (" << bx << ", " << by
                               << ") marked unchanged, chroma differs";
                    }
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

class SharedCaptureTest : public ::testing::Test {
protected:
    // A settings directory of its own, set before the first GetConfig, so tests do not read or
    // change the user's settings.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/ovshared.XXXXXX";
        configHome_ = mkdtemp(tmpl);
        setenv("XDG_CONFIG_HOME", configHome_.c_str(), 1);
    }
    // DestroyConfig comes before the directory is removed; errors while removing are ignored.
    static void TearDownTestSuite() {
        DestroyConfig();
        std::error_code ec;
        std::filesystem::remove_all(configHome_, ec);
    }
    void SetUp() override {
        // Without a display, SetUp leaves config_ null; OV_REQUIRE_DISPLAY in each display test
        // handles that case.
        if (std::getenv("DISPLAY") == nullptr || !painter_.Ok()) {
            return;
        }
        config_ = GetConfig();
        config_->full = true;
        // A separate grabber supplies the reference frames, independent of the capture the sources
        // keep.
        reference_ = CreateX11ScreenGrabber();
        // Paints a plain background and parks the pointer, so each test starts from the same
        // screen and the pointer is away from where the scripts draw.
        painter_.Fill(0, 0, 1920, 1080, 0x202830);
        painter_.Pointer(1700, 900);
    }

    DeviceProfile Profile(uint32_t sidebar, uint32_t topbar) {
        DeviceProfile p = config_->GetDeviceProfile("Default", 0);
        p.sidebar = sidebar;
        p.topbar = topbar;
        return p;
    }

    // Captures one frame with `source` and compares it with a whole grab of this moment.
    ::testing::AssertionResult Matches(CVideoSource& source, uint32_t sb, uint32_t tb) {
        // The buffer has some slack beyond the frame's size, as the pool's buffers do.
        MediaBufferPtr buffer = MediaBuffer::Create(source.Width() * source.Height() * 3 / 2 + 64);
        source.Capture(*buffer);
        return MatchesFrame(buffer->data.get(), source, sb, tb);
    }
    ::testing::AssertionResult MatchesFrame(const uint8_t* frame, const CVideoSource& source,
                                            uint32_t sb, uint32_t tb) {
        const Rect r = config_->GetCaptureRect();
        // In full-screen mode the picture starts at the screen's origin; otherwise at the
        // selection's top-left corner.
        const int x = config_->full ? 0 : r.left;
        const int y = config_->full ? 0 : r.top;
        // The picture's size is the frame's minus both bars; the frame's size comes from source,
        // which may differ from a changed selection until Init.
        const int pw = static_cast<int>(source.Width()) - 2 * static_cast<int>(sb);
        const int ph = static_cast<int>(source.Height()) - 2 * static_cast<int>(tb);
        int px = 0, py = 0, pwid = 0, phei = 0;
        painter_.PointerBox(px, py, pwid, phei);
        // Screen coordinates become frame coordinates: minus the picture's origin, plus the bars.
        // With selection (400, 304), bars 3 and 5, and the box at (417, 333), that gives (20, 34).
        const Box pointer{px - x + static_cast<int>(sb), py - y + static_cast<int>(tb),
                          px - x + static_cast<int>(sb) + pwid,
                          py - y + static_cast<int>(tb) + phei};
        return SameFrame(frame, WholeGrab(*reference_, x, y, pw, ph, sb, tb),
                         static_cast<int>(source.Width()), static_cast<int>(source.Height()),
                         pointer);
    }

    static inline std::string configHome_;
    Painter painter_;
    CConfig* config_ = nullptr;
    std::unique_ptr<IScreenGrabber> reference_;
};

// Every frame equals a whole grab of the same moment (but for the pointer) through a script
// of drawing that exercises each way the kept picture is brought up to date.
TEST_F(SharedCaptureTest, EveryFrameEqualsAWholeGrabThroughAScriptOfChanges) {
    OV_REQUIRE_DISPLAY();
    struct Setup {
        const char* name;
        bool full;
        Rect select;
        uint32_t sidebar, topbar;
    };
    // Odd bar widths put the picture's edge inside a chroma block, so sample placement at that
    // edge is checked too.
    const Setup setups[] = {
        {"full screen", true, {}, 0, 0},
        {"selection with bars", false, {96, 64, 96 + 640, 64 + 400}, 16, 8},
        {"selection with odd bars", false, {400, 304, 400 + 320, 304 + 240}, 3, 5},
    };
    for (const Setup& s : setups) {
        config_->full = s.full;
        if (!s.full) {
            config_->SetSelectRect(s.select.left, s.select.top, s.select.right, s.select.bottom);
        }
        CVideoSource source;
        ASSERT_TRUE(source.Init(Profile(s.sidebar, s.topbar), config_->GetCaptureRect()));
        ::Window win = 0;
        int step = 0;
        // Each step is done, then one frame captured and checked; `win` and `step` are shared by
        // the steps, so the move steps act on the window the earlier step created.
        const std::vector<std::pair<const char*, std::function<void()>>> script = {
            {"first frame", [] {}},
            {"still", [] {}},
            {"small rectangles at odd places",
             [&] {
                 painter_.Fill(101, 67, 3, 5, 0xE0E020);
                 painter_.Fill(333, 211, 1, 1, 0xFF0000);
                 painter_.Fill(640, 401, 17, 2, 0x00FF80);
             }},
            {"a window appears", [&] { win = painter_.AddWindow(150, 90, 301, 173, 0x3366CC); }},
            {"the window moves", [&] { painter_.Move(win, 157, 95); }},
            {"the window moves again", [&] { painter_.Move(win, 263, 181); }},
            {"the pointer moves over the picture", [&] { painter_.Pointer(201, 151); }},
            {"the pointer moves on", [&] { painter_.Pointer(417, 333); }},
            {"still, the pointer over the picture", [] {}},
            {"a burst of damage", [&] { painter_.Scatter(3000, ++step); }},
            {"another burst", [&] { painter_.Scatter(200, ++step); }},
            {"the window moves off the edge", [&] { painter_.Move(win, 1800, 1000); }},
            {"still again", [] {}},
        };
        // Empty for the first frame, so MarksHold checks nothing there; afterwards it holds the
        // previous frame whichever buffer it went to.
        std::vector<uint8_t> before;
        // Frames go into two buffers as a pipeline's pool hands them out: mostly the one of
        // the previous frame (only the changes are written then), every fourth the other
        // one, which holds an older frame. Both start as noise.
        const int w = static_cast<int>(source.Width());
        const int h = static_cast<int>(source.Height());
        MediaBufferPtr pool[2];
        for (MediaBufferPtr& b : pool) {
            b = MediaBuffer::Create(w * h * 3 / 2 + 64);
            // Filling with a fixed non-zero byte means anything the source fails to write shows up
            // as a mismatch.
            std::memset(b->data.get(), 0xA5, b->capacity);
        }
        int turn = 0;
        for (const auto& [what, act] : script) {
            act();
            // Turns 4, 8 and 12 use pool[1]; all others reuse pool[0], so pool[1] is several
            // frames out of date when it comes back.
            MediaBufferPtr& buffer = pool[++turn % 4 == 0 ? 1 : 0];
            source.Capture(*buffer);
            EXPECT_TRUE(MatchesFrame(buffer->data.get(), source, s.sidebar, s.topbar))
                << s.name << ": " << what;
            EXPECT_TRUE(MarksHold(before, buffer->data.get(), buffer->sameBlocks, w, h))
                << s.name << ": " << what;
            if (std::string(what).starts_with("still")) {
                // Nothing drawn and the pointer where it was: the whole frame is marked as
                // unchanged, the pointer's blocks included.
                EXPECT_EQ(std::count(buffer->sameBlocks.begin(), buffer->sameBlocks.end(), 0), 0)
                    << s.name << ": " << what;
                // Empty marks would also pass the count above, so this checks that marks are given
                // at all.
                EXPECT_FALSE(buffer->sameBlocks.empty()) << s.name << ": " << what;
            }
            before.assign(buffer->data.get(),
                          buffer->data.get() + static_cast<size_t>(w) * h * 3 / 2);
        }
        // Moving the selection at the same size needs no Init; a new size does, since the frame's
        // dimensions change.
        if (!s.full) {
            // The selection moves (same size) and then grows: new places, same rule.
            config_->SetSelectRect(s.select.left + 31, s.select.top + 17, s.select.right + 31,
                                   s.select.bottom + 17);
            EXPECT_TRUE(Matches(source, s.sidebar, s.topbar)) << s.name << ": moved selection";
            config_->SetSelectRect(s.select.left, s.select.top, s.select.right + 64,
                                   s.select.bottom + 32);
            ASSERT_TRUE(source.Init(Profile(s.sidebar, s.topbar), config_->GetCaptureRect()));
            EXPECT_TRUE(Matches(source, s.sidebar, s.topbar)) << s.name << ": resized selection";
            painter_.Fill(s.select.left + 20, s.select.top + 20, 9, 9, 0x808000);
            EXPECT_TRUE(Matches(source, s.sidebar, s.topbar))
                << s.name << ": drawn into the resized selection";
        }
    }
}

// Two pipelines on one capture see the same frames; one that ends while the other reads
// leaves the other's frames whole.
TEST_F(SharedCaptureTest, PipelinesShareOneCaptureAndOneEndingLeavesTheOtherWhole) {
    OV_REQUIRE_DISPLAY();
    const DeviceProfile profile = Profile(0, 0);
    CVideoSource a;
    ASSERT_TRUE(a.Init(profile, config_->GetCaptureRect()));
    // Both sources use the same profile and capture rectangle, so `bytes` fits both frames.
    const size_t bytes = a.Width() * a.Height() * 3 / 2;
    {
        CVideoSource b;
        ASSERT_TRUE(b.Init(profile, config_->GetCaptureRect()));
        MediaBufferPtr fa = MediaBuffer::Create(static_cast<uint32_t>(bytes));
        MediaBufferPtr fb = MediaBuffer::Create(static_cast<uint32_t>(bytes));
        for (int i = 0; i < 4; ++i) {
            painter_.Fill(50 + 97 * i, 40 + 31 * i, 13 + i, 9, 0x40A0F0u + i);
            a.Capture(*fa);
            b.Capture(*fb);
            // Byte equality shows both sources delivered the same picture after each fill.
            EXPECT_EQ(std::memcmp(fa->data.get(), fb->data.get(), bytes), 0) << "step " << i;
            EXPECT_TRUE(MatchesFrame(fb->data.get(), b, 0, 0)) << "step " << i;
        }
    }

    // Pipelines start and end beside one that keeps capturing on its own thread.
    std::atomic<bool> stop{false};
    // The reader keeps capturing with `a` while other sources start and end, so any damage to the
    // shared capture would reach its frames.
    std::thread reader([&] {
        MediaBufferPtr f = MediaBuffer::Create(static_cast<uint32_t>(bytes));
        while (!stop) {
            a.Capture(*f);
        }
    });
    for (int round = 0; round < 6; ++round) {
        CVideoSource b;
        b.SetPeriod(40);
        ASSERT_TRUE(b.Init(profile, config_->GetCaptureRect()));
        MediaBufferPtr f = MediaBuffer::Create(static_cast<uint32_t>(bytes));
        painter_.Fill(700 + 11 * round, 500, 7, 7 + round, 0xC0C0C0u - round);
        b.Capture(*f);
        // Even rounds call Release before the source goes out of scope; odd rounds leave the
        // ending to the destructor alone.
        if (round % 2 == 0) {
            b.Release();
        }
    }
    // The reader is stopped and joined before the final check, so `a` is only used from this
    // thread for it.
    stop = true;
    reader.join();
    painter_.Fill(900, 700, 33, 21, 0xF08010);
    // A fresh drawing after the others have ended must still reach `a`'s frames.
    EXPECT_TRUE(Matches(a, 0, 0)) << "after the others ended";
}

TEST(CaptureBackendChoice, FollowsTheOverrideThenTheSession) {
    struct Row {
        const char* name;
        std::map<std::string, std::string> env;
        CaptureBackendKind want;
    };
    // A valid ORVELLA_CAPTURE value decides first; otherwise a wayland session type, or a Wayland
    // display with no X display, chooses the portal; an X display with no session type, an unknown
    // override or an empty environment gives X11.
    const Row rows[] = {
        {"plain X11 session",
         {{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}},
         CaptureBackendKind::X11},
        {"Wayland session",
         {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}},
         CaptureBackendKind::Portal},
        {"Wayland without a session type",
         {{"WAYLAND_DISPLAY", "wayland-0"}},
         CaptureBackendKind::Portal},
        {"Wayland display beside X, no session type",
         {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}},
         CaptureBackendKind::X11},
        {"override to x11 in Wayland",
         {{"ORVELLA_CAPTURE", "x11"}, {"XDG_SESSION_TYPE", "wayland"}},
         CaptureBackendKind::X11},
        {"override to portal under X11",
         {{"ORVELLA_CAPTURE", "portal"}, {"DISPLAY", ":0"}},
         CaptureBackendKind::Portal},
        {"unknown override ignored",
         {{"ORVELLA_CAPTURE", "gdi"}, {"DISPLAY", ":0"}},
         CaptureBackendKind::X11},
        {"nothing set", {}, CaptureBackendKind::X11},
    };
    for (const Row& r : rows) {
        // The lookup lambda captures nothing, so it reaches the current row's variables through
        // this static pointer, set anew for each row.
        static const std::map<std::string, std::string>* current = nullptr;
        current = &r.env;
        // Returns null for a variable the row does not set, as getenv would for an unset variable.
        auto lookup = [](const char* name) -> const char* {
            auto it = current->find(name);
            return it == current->end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(ChooseCaptureBackend(lookup), r.want) << r.name;
        // The desktop's size and the tray decide by the same rule.
        EXPECT_EQ(IsWaylandSession(lookup), r.want == CaptureBackendKind::Portal) << r.name;
    }
}

} // namespace
