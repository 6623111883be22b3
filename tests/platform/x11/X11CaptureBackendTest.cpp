#include "platform/x11/X11CaptureBackend.h"
#include "TestEnv.h"
#include "platform/x11/ScreenGrabber.h"

#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The display's own grabber, made to fail on demand: what a server that refuses one grab
// (a screen change racing the grab, a shared-memory error) looks like to the back end.
class RefusingGrabber final : public IScreenGrabber {
public:
    RefusingGrabber(std::unique_ptr<IScreenGrabber> real, std::shared_ptr<std::atomic<bool>> refuse)
        : real_(std::move(real)), refuse_(std::move(refuse)) {}
    bool Grab(int x, int y, int width, int height, GrabbedImage& image) override {
        return !*refuse_ && real_->Grab(x, y, width, height, image);
    }
    bool GetPointer(int& x, int& y, PointerShape& shape) override {
        return real_->GetPointer(x, y, shape);
    }
    bool UsesSharedMemory() const override { return real_->UsesSharedMemory(); }

private:
    std::unique_ptr<IScreenGrabber> real_;
    std::shared_ptr<std::atomic<bool>> refuse_;
};

// Draws on the root window; returns once the server has drawn.
class RootPainter {
public:
    RootPainter() : d_(XOpenDisplay(nullptr)) {
        if (d_ != nullptr) {
            gc_ = XCreateGC(d_, DefaultRootWindow(d_), 0, nullptr);
            XSetSubwindowMode(d_, gc_, IncludeInferiors);
        }
    }
    ~RootPainter() {
        if (d_ != nullptr) {
            XFreeGC(d_, gc_);
            XCloseDisplay(d_);
        }
    }
    bool Ok() const { return d_ != nullptr; }
    void Fill(int x, int y, int w, int h, unsigned long rgb) {
        XSetForeground(d_, gc_, rgb);
        XFillRectangle(d_, DefaultRootWindow(d_), gc_, x, y, w, h);
        XSync(d_, False);
    }

private:
    Display* d_;
    GC gc_ = nullptr;
};

uint32_t PixelAt(const ICaptureBackend& backend, int x, int y) {
    uint32_t v = 0;
    std::memcpy(&v, backend.Pixels() + y * backend.Stride() + x * 4, 4);
    return v & 0xFFFFFFu;
}

TEST(X11CaptureBackend, AFailedPartialGrabKeepsTheLastPictureAndTheNextGrabIsWhole) {
    OV_REQUIRE_DISPLAY();
    RootPainter painter;
    ASSERT_TRUE(painter.Ok());
    auto refuse = std::make_shared<std::atomic<bool>>(false);
    auto real = CreateX11ScreenGrabber();
    ASSERT_TRUE(real);
    auto backend =
        CreateX11CaptureBackend(std::make_unique<RefusingGrabber>(std::move(real), refuse));
    ASSERT_TRUE(backend);
    const CaptureRect area{100, 100, 320, 240};
    painter.Fill(0, 0, 640, 480, 0x204060);
    std::vector<CaptureRect> damage;
    ASSERT_EQ(backend->Update(area, damage), CaptureStatus::Changed);
    ASSERT_NE(backend->Pixels(), nullptr);
    EXPECT_EQ(PixelAt(*backend, 200, 200), 0x204060u);

    // A small change, grabbed in part; the server refuses that grab.
    painter.Fill(110, 110, 20, 20, 0xF08010);
    *refuse = true;
    damage.clear();
    const CaptureStatus failed = backend->Update(area, damage);
    EXPECT_NE(failed, CaptureStatus::NoPicture);
    EXPECT_NE(failed, CaptureStatus::Lost);
    ASSERT_NE(backend->Pixels(), nullptr) << "the last good picture must stay";
    EXPECT_EQ(PixelAt(*backend, 200, 200), 0x204060u);

    // The server grabs again: the next Update takes the whole area, so the change the
    // refused grab missed comes in with another small one.
    *refuse = false;
    painter.Fill(400, 300, 8, 8, 0x30C030);
    damage.clear();
    ASSERT_EQ(backend->Update(area, damage), CaptureStatus::Changed);
    ASSERT_EQ(damage.size(), 1u);
    EXPECT_EQ(damage[0], (CaptureRect{0, 0, area.width, area.height}));
    EXPECT_EQ(PixelAt(*backend, 15, 15), 0xF08010u);
    EXPECT_EQ(PixelAt(*backend, 302, 202), 0x30C030u);
}

} // namespace
