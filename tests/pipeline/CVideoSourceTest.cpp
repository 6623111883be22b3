#include "pipeline/CVideoSource.h"
#include "TestEnv.h"
#include "config/CConfig.h"
#include "platform/x11/ScreenGrabber.h"

#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Rgb {
    int r, g, b;
};
struct Yuv {
    int y, u, v;
};

// BT.601 studio range, the formulas the frames must follow within ±1.
Yuv Expected(Rgb c) {
    return {static_cast<int>(std::lround(16 + 0.257 * c.r + 0.504 * c.g + 0.098 * c.b)),
            static_cast<int>(std::lround(128 - 0.148 * c.r - 0.291 * c.g + 0.439 * c.b)),
            static_cast<int>(std::lround(128 + 0.439 * c.r - 0.368 * c.g - 0.071 * c.b))};
}
constexpr Yuv kBlack{16, 128, 128};

// A view of an I420 frame in a raw frame buffer.
struct Frame {
    const MediaBuffer* buffer;
    int w, h;
    int Y(int x, int y) const { return buffer->data[y * w + x]; }
    int U(int x, int y) const { return buffer->data[w * h + (y / 2) * (w / 2) + x / 2]; }
    int V(int x, int y) const {
        return buffer->data[w * h + (w / 2) * (h / 2) + (y / 2) * (w / 2) + x / 2];
    }
    Yuv At(int x, int y) const { return {Y(x, y), U(x, y), V(x, y)}; }
};

::testing::AssertionResult Near(Yuv got, Yuv want, int tolerance = 1) {
    if (std::abs(got.y - want.y) <= tolerance && std::abs(got.u - want.u) <= tolerance &&
        std::abs(got.v - want.v) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "got Y" << got.y << " U" << got.u << " V" << got.v << ", want Y" << want.y << " U"
           << want.u << " V" << want.v;
}

// Windows of known colour on the test display, drawn by the server before we look.
class Screen {
public:
    Screen() {
        // The test server may drop a quick reconnect during the handshake; try again.
        for (int i = 0; i < 5 && display_ == nullptr; ++i) {
            display_ = XOpenDisplay(nullptr);
        }
    }
    ~Screen() {
        if (display_ != nullptr) {
            if (shaped_) {
                XUndefineCursor(display_, DefaultRootWindow(display_));
            }
            for (Window w : windows_) {
                XDestroyWindow(display_, w);
            }
            XCloseDisplay(display_);
        }
    }
    bool Ok() const { return display_ != nullptr; }

    // An override-redirect window filled with `c`; returns once it is on screen.
    void Paint(int x, int y, int w, int h, Rgb c) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = (static_cast<unsigned long>(c.r) << 16) | (c.g << 8) | c.b;
        a.event_mask = ExposureMask;
        Window win = XCreateWindow(display_, DefaultRootWindow(display_), x, y, w, h, 0,
                                   CopyFromParent, InputOutput, CopyFromParent,
                                   CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
        XMapRaised(display_, win);
        XEvent ev;
        XWindowEvent(display_, win, ExposureMask, &ev); // background painted by now
        XSync(display_, False);
        windows_.push_back(win);
    }
    void MovePointer(int x, int y) {
        XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
        XSync(display_, False);
    }
    // A solid square pointer of `size` pixels with its hotspot at (xhot, yhot), on the root
    // window and so on every window that keeps its parent's pointer.
    void SetPointerShape(int size, int xhot, int yhot) {
        const Window root = DefaultRootWindow(display_);
        Pixmap bits = XCreatePixmap(display_, root, size, size, 1);
        GC gc = XCreateGC(display_, bits, 0, nullptr);
        XSetForeground(display_, gc, 1);
        XFillRectangle(display_, bits, gc, 0, 0, size, size);
        XFreeGC(display_, gc);
        XColor white{};
        white.red = white.green = white.blue = 0xFFFF;
        XColor black{};
        Cursor cursor = XCreatePixmapCursor(display_, bits, bits, &white, &black, xhot, yhot);
        XFreePixmap(display_, bits);
        XDefineCursor(display_, root, cursor);
        XFreeCursor(display_, cursor);
        XSync(display_, False);
        shaped_ = true;
    }
    int Width() const { return DisplayWidth(display_, DefaultScreen(display_)); }
    int Height() const { return DisplayHeight(display_, DefaultScreen(display_)); }

private:
    Display* display_ = nullptr;
    std::vector<Window> windows_;
    bool shaped_ = false;
};

class CVideoSourceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A settings file of our own, before the first GetConfig copies the default.
        char tmpl[] = "/tmp/ovcapture.XXXXXX";
        configHome_ = mkdtemp(tmpl);
        setenv("XDG_CONFIG_HOME", configHome_.c_str(), 1);
    }
    static void TearDownTestSuite() {
        DestroyConfig();
        std::error_code ec;
        std::filesystem::remove_all(configHome_, ec);
    }
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr || !screen_.Ok()) {
            return;
        }
        config_ = GetConfig();
        config_->full = true;
        screen_.MovePointer(1500, 700); // away from every place a test looks at
    }

    DeviceProfile Profile(uint32_t sidebar, uint32_t topbar) {
        DeviceProfile p = config_->GetDeviceProfile("Default", 0);
        p.sidebar = sidebar;
        p.topbar = topbar;
        return p;
    }
    // A raw frame buffer larger than the frame, as the media manager's pool makes them.
    static MediaBufferPtr FrameBuffer(const CVideoSource& s) {
        return MediaBuffer::Create(s.Width() * s.Height() * 3 / 2 + 4096);
    }

    static inline std::string configHome_;
    Screen screen_;
    CConfig* config_ = nullptr;
};

constexpr Rgb kBlue{0x33, 0x66, 0xCC};
constexpr Rgb kYellow{240, 200, 40};
constexpr Rgb kGray{128, 128, 128};
constexpr Rgb kRed{220, 30, 30};

TEST_F(CVideoSourceTest, FullScreenShowsWindowsPixelForPixelInBt601) {
    OV_REQUIRE_DISPLAY();
    screen_.Paint(0, 0, screen_.Width(), screen_.Height(), kBlue);
    screen_.Paint(200, 120, 320, 240, kYellow);

    CVideoSource source;
    const Rect r = config_->GetCaptureRect();
    ASSERT_TRUE(source.Init(Profile(0, 0), r));
    ASSERT_EQ(source.Width(), static_cast<uint32_t>(r.Width()));
    MediaBufferPtr buffer = FrameBuffer(source);
    source.Capture(*buffer);
    EXPECT_EQ(buffer->length, buffer->capacity);

    const Frame f{buffer.get(), static_cast<int>(source.Width()),
                  static_cast<int>(source.Height())};
    EXPECT_TRUE(Near(f.At(100, 60), Expected(kBlue)));
    EXPECT_TRUE(Near(f.At(360, 240), Expected(kYellow)));
    // The window's edges sit exactly where the window is.
    const int yYellow = Expected(kYellow).y;
    const int yBlue = Expected(kBlue).y;
    EXPECT_NEAR(f.Y(199, 200), yBlue, 1);
    EXPECT_NEAR(f.Y(200, 200), yYellow, 1);
    EXPECT_NEAR(f.Y(519, 200), yYellow, 1);
    EXPECT_NEAR(f.Y(520, 200), yBlue, 1);
    EXPECT_NEAR(f.Y(300, 119), yBlue, 1);
    EXPECT_NEAR(f.Y(300, 120), yYellow, 1);
    // Rows the settings add below the screen (heights rounded up to 16) are black.
    for (int y = screen_.Height(); y < f.h; ++y) {
        EXPECT_TRUE(Near(f.At(50, y), kBlack, 0)) << "row " << y;
    }
}

// The frame is the selection with bars around it; an odd bar width keeps the picture
// exactly in place (its chroma then straddles the bar's edge).
TEST_F(CVideoSourceTest, BarsAreBlackAroundTheUnscaledPicture) {
    OV_REQUIRE_DISPLAY();
    screen_.Paint(0, 0, screen_.Width(), screen_.Height(), kBlue);
    screen_.Paint(192, 96, 320, 240, kYellow);
    config_->full = false;
    config_->SetSelectRect(192, 96, 192 + 320, 96 + 240);
    struct Bars {
        uint32_t side, top;
    };
    for (const Bars b : {Bars{16, 8}, Bars{5, 3}, Bars{0, 0}}) {
        SCOPED_TRACE(::testing::Message() << "bars " << b.side << "x" << b.top);
        CVideoSource source;
        source.Init(Profile(b.side, b.top), config_->GetCaptureRect());
        ASSERT_EQ(source.Width(), 320 + 2 * b.side);
        ASSERT_EQ(source.Height(), 240 + 2 * b.top);
        MediaBufferPtr buffer = FrameBuffer(source);
        source.Capture(*buffer);
        const Frame f{buffer.get(), static_cast<int>(source.Width()),
                      static_cast<int>(source.Height())};
        const int s = static_cast<int>(b.side);
        const int t = static_cast<int>(b.top);
        const Yuv want = Expected(kYellow);
        for (int y = 0; y < f.h; ++y) {
            for (int x = 0; x < f.w; ++x) {
                const bool inPicture = x >= s && x < f.w - s && y >= t && y < f.h - t;
                ASSERT_NEAR(f.Y(x, y), inPicture ? want.y : kBlack.y, inPicture ? 1 : 0)
                    << "at " << x << "," << y;
            }
        }
        // Chroma samples wholly inside a bar or wholly inside the picture.
        if (s >= 2) {
            EXPECT_TRUE(Near(f.At(0, f.h / 2), kBlack, 0));
            EXPECT_TRUE(Near(f.At(f.w - 1, f.h / 2), kBlack, 0));
        }
        if (t >= 2) {
            EXPECT_TRUE(Near(f.At(f.w / 2, 0), kBlack, 0));
            EXPECT_TRUE(Near(f.At(f.w / 2, f.h - 1), kBlack, 0));
        }
        EXPECT_TRUE(Near(f.At(f.w / 2, f.h / 2), want));
    }
}

TEST_F(CVideoSourceTest, MovedSelectionIsFollowedWithoutInit) {
    OV_REQUIRE_DISPLAY();
    screen_.Paint(0, 0, 320, 240, kYellow);
    screen_.Paint(640, 0, 320, 240, kRed);
    config_->full = false;
    config_->SetSelectRect(0, 0, 320, 240);
    CVideoSource source;
    source.Init(Profile(0, 0), config_->GetCaptureRect());
    MediaBufferPtr buffer = FrameBuffer(source);
    const Frame f{buffer.get(), 320, 240};

    source.Capture(*buffer);
    EXPECT_TRUE(Near(f.At(160, 120), Expected(kYellow)));
    config_->SetSelectRect(640, 0, 960, 240);
    source.Capture(*buffer);
    EXPECT_TRUE(Near(f.At(160, 120), Expected(kRed)));
    EXPECT_TRUE(Near(f.At(0, 0), Expected(kRed)));
    EXPECT_TRUE(Near(f.At(319, 239), Expected(kRed)));
}

TEST_F(CVideoSourceTest, SelectionPartlyOffScreenIsBlackBeyondTheEdge) {
    OV_REQUIRE_DISPLAY();
    screen_.Paint(0, 0, screen_.Width(), screen_.Height(), kYellow);
    config_->full = false;
    const int left = screen_.Width() - 160;
    const int top = screen_.Height() - 112;
    config_->SetSelectRect(left, top, left + 320, top + 240);
    CVideoSource source;
    source.Init(Profile(0, 0), config_->GetCaptureRect());
    MediaBufferPtr buffer = FrameBuffer(source);
    source.Capture(*buffer);
    const Frame f{buffer.get(), 320, 240};
    EXPECT_NEAR(f.Y(10, 10), Expected(kYellow).y, 1);
    EXPECT_NEAR(f.Y(159, 111), Expected(kYellow).y, 1);
    EXPECT_EQ(f.Y(160, 10), kBlack.y);
    EXPECT_EQ(f.Y(10, 112), kBlack.y);
    EXPECT_TRUE(Near(f.At(300, 200), kBlack, 0));
}

// Counts luma samples in the box that differ from `y` by more than 8.
int Marked(const Frame& f, int x0, int y0, int w, int h, int y) {
    int n = 0;
    for (int row = std::max(y0, 0); row < std::min(y0 + h, f.h); ++row) {
        for (int col = std::max(x0, 0); col < std::min(x0 + w, f.w); ++col) {
            n += std::abs(f.Y(col, row) - y) > 8;
        }
    }
    return n;
}

TEST_F(CVideoSourceTest, PointerIsDrawnAtItsPositionAlsoIntoTheBars) {
    OV_REQUIRE_DISPLAY();
    screen_.Paint(0, 0, screen_.Width(), screen_.Height(), kGray);
    config_->full = false;
    config_->SetSelectRect(400, 304, 400 + 320, 304 + 240);
    CVideoSource source;
    source.Init(Profile(16, 16), config_->GetCaptureRect());
    MediaBufferPtr buffer = FrameBuffer(source);
    const Frame f{buffer.get(), 352, 272};
    const int gray = Expected(kGray).y;

    // Inside the selection: the shape's top-left corner at the pointer's position.
    screen_.MovePointer(600, 400);
    source.Capture(*buffer);
    const int px = 16 - 400 + 600;
    const int py = 16 - 304 + 400;
    EXPECT_GT(Marked(f, px, py, 32, 32, gray), 10);
    EXPECT_EQ(Marked(f, px - 40, py - 40, 32, 32, gray), 0);
    EXPECT_EQ(Marked(f, 20, 20, 100, 60, gray), 0);

    // Just left of the selection: drawn into the left bar.
    screen_.MovePointer(390, 400);
    source.Capture(*buffer);
    EXPECT_GT(Marked(f, 0, py, 16, 32, kBlack.y), 3);

    // Gone again: the bar is black once more.
    screen_.MovePointer(900, 900);
    source.Capture(*buffer);
    EXPECT_EQ(Marked(f, 0, 0, 16, f.h, kBlack.y), 0);
    EXPECT_EQ(Marked(f, 16, 16, 320, 240, gray), 0);
}

// The box around every white pixel of the frame (picture and bars are darker).
struct Box {
    int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
};
Box WhiteBox(const Frame& f) {
    Box b;
    for (int row = 0; row < f.h; ++row) {
        for (int col = 0; col < f.w; ++col) {
            if (f.Y(col, row) >= 230) {
                b.left = std::min(b.left, col);
                b.top = std::min(b.top, row);
                b.right = std::max(b.right, col);
                b.bottom = std::max(b.bottom, row);
            }
        }
    }
    return b;
}

TEST_F(CVideoSourceTest, PointerShapeSitsWithItsHotspotOnThePointer) {
    OV_REQUIRE_DISPLAY();
    screen_.Paint(0, 0, screen_.Width(), screen_.Height(), kGray);
    config_->full = false;
    config_->SetSelectRect(400, 304, 400 + 320, 304 + 240);
    CVideoSource source;
    source.Init(Profile(16, 16), config_->GetCaptureRect());
    MediaBufferPtr buffer = FrameBuffer(source);
    const Frame f{buffer.get(), 352, 272};
    struct Row {
        int xhot, yhot, x, y;
    };
    // A white 20-pixel square with its hotspot at a corner, inside, at the far corner; the
    // last one reaches into the left bar.
    for (const Row r : {Row{0, 0, 500, 400}, Row{11, 5, 600, 420}, Row{19, 19, 410, 320}}) {
        screen_.SetPointerShape(20, r.xhot, r.yhot);
        screen_.MovePointer(r.x, r.y);
        source.Capture(*buffer);
        const Box b = WhiteBox(f);
        const int fx = 16 - 400 + r.x;
        const int fy = 16 - 304 + r.y;
        EXPECT_EQ(b.left, fx - r.xhot) << r.xhot << "," << r.yhot;
        EXPECT_EQ(b.top, fy - r.yhot) << r.xhot << "," << r.yhot;
        EXPECT_EQ(b.right, fx - r.xhot + 19) << r.xhot << "," << r.yhot;
        EXPECT_EQ(b.bottom, fy - r.yhot + 19) << r.xhot << "," << r.yhot;
    }
}

TEST_F(CVideoSourceTest, WithoutAScreenTheFrameIsBlackAndFull) {
    CVideoSource source(nullptr);
    Rect r{0, 0, 64, 32};
    DeviceProfile p{};
    p.sidebar = 8;
    source.Init(p, r);
    MediaBufferPtr buffer = MediaBuffer::Create(80 * 32 * 3 / 2 + 100);
    source.Capture(*buffer);
    EXPECT_EQ(buffer->length, buffer->capacity);
    const Frame f{buffer.get(), 80, 32};
    EXPECT_TRUE(Near(f.At(40, 16), kBlack, 0));
}

TEST_F(CVideoSourceTest, BufferTooSmallForTheFrameIsLeftEmpty) {
    CVideoSource source(nullptr);
    DeviceProfile p{};
    source.Init(p, Rect{0, 0, 64, 32});
    MediaBufferPtr buffer = MediaBuffer::Create(64 * 32);
    source.Capture(*buffer);
    EXPECT_EQ(buffer->length, 0u);
}

// Bars of any 32-bit size (from a profile or the settings) must not wrap into a small frame
// and then be drawn far past it: such a frame is refused and nothing is written.
TEST_F(CVideoSourceTest, BarsTooLargeForAnyFrameAreRefused) {
    struct Case {
        const char* name;
        uint32_t sidebar, topbar;
    } cases[] = {
        {"top bar wrapping to -2", 0, 4'294'967'295u},
        {"side bar wrapping", 2'147'483'648u, 0},
        {"past the largest frame", 5000, 0},
    };
    for (const Case& c : cases) {
        CVideoSource source(nullptr);
        DeviceProfile p{};
        p.sidebar = c.sidebar;
        p.topbar = c.topbar;
        EXPECT_FALSE(source.Init(p, Rect{0, 0, 64, 64})) << c.name;
        EXPECT_FALSE(source.IsReady()) << c.name;
        MediaBufferPtr buffer = MediaBuffer::Create(64 * 64 * 3 / 2);
        source.Capture(*buffer);
        EXPECT_EQ(buffer->length, 0u) << c.name;
    }
}

} // namespace
