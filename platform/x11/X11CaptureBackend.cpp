#include "platform/x11/X11CaptureBackend.h"

#include "platform/DebugOutput.h"
#include "platform/x11/ScreenGrabber.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11CursorImage.h"
#include "platform/x11/X11ErrorTrap.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cstring>

namespace {

// The watcher's connection goes back to the pool of reusable connections (X11Connection.h).
struct WatchDisplayCloser {
    void operator()(Display* d) const {
        x11::UnregisterDisplay(d);
        X11DisplayCloser{}(d);
    }
};
using WatchDisplayPtr = std::unique_ptr<Display, WatchDisplayCloser>;

struct RegionFree {
    void operator()(XRectangle* r) const { XFree(r); }
};
using RegionRects = std::unique_ptr<XRectangle, RegionFree>;

constexpr int kBytesPerPixel = 4;
// More damaged rectangles than this, or more than this share of the area, and one grab of
// the whole area costs less than many small ones.
constexpr int kMaxDamageRects = 48;
constexpr int kWholeGrabPercent = 50;

CaptureRect Intersect(const CaptureRect& a, const CaptureRect& b) {
    const int x0 = std::max(a.x, b.x);
    const int y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.x + a.width, b.x + b.width);
    const int y1 = std::min(a.y + a.height, b.y + b.height);
    if (x0 >= x1 || y0 >= y1) {
        return {};
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

// Damage from XDamage on the root window, the pointer from XFixes, on a connection of its
// own; pixels through an IScreenGrabber on another. Every Update first makes a round trip
// on the watcher's connection (the pointer query), so every drawing the server finished
// before the Update has its damage event read by then.
class X11CaptureBackend final : public ICaptureBackend {
public:
    X11CaptureBackend(WatchDisplayPtr display, std::unique_ptr<IScreenGrabber> grabber)
        : display_(std::move(display)), grabber_(std::move(grabber)) {
        Display* d = display_.get();
        root_ = DefaultRootWindow(d);
        XWindowAttributes attrs{};
        XGetWindowAttributes(d, root_, &attrs);
        screenWidth_ = attrs.width;
        screenHeight_ = attrs.height;
        XSelectInput(d, root_, StructureNotifyMask);
        int errorBase = 0;
        if (XFixesQueryExtension(d, &fixesEventBase_, &errorBase)) {
            hasFixes_ = true;
            XFixesSelectCursorInput(d, root_, XFixesDisplayCursorNotifyMask);
        }
        if (hasFixes_ && XDamageQueryExtension(d, &damageEventBase_, &errorBase)) {
            damage_ = XDamageCreate(d, root_, XDamageReportNonEmpty);
            region_ = XFixesCreateRegion(d, nullptr, 0);
        } else {
            DebugOutput("No damage reports from the X server: every frame is grabbed whole\n");
        }
        XSync(d, False);
    }

    ~X11CaptureBackend() override {
        // The connection is reused by the next user: nothing of ours may stay selected.
        Display* d = display_.get();
        if (damage_ != 0) {
            XDamageDestroy(d, damage_);
            XFixesDestroyRegion(d, region_);
        }
        if (hasFixes_) {
            XFixesSelectCursorInput(d, root_, 0);
        }
        XSelectInput(d, root_, NoEventMask);
        XSync(d, True);
    }

    X11CaptureBackend(const X11CaptureBackend&) = delete;
    X11CaptureBackend& operator=(const X11CaptureBackend&) = delete;

    CaptureStatus Update(const CaptureRect& area, std::vector<CaptureRect>& damage) override {
        if (area.width <= 0 || area.height <= 0) {
            return CaptureStatus::NoPicture;
        }
        QueryPointer();
        ReadEvents();
        bool whole = !havePicture_ || grabWholeNext_ || area != area_ || damage_ == 0;
        std::vector<CaptureRect> rects;
        if (damagePending_) {
            damagePending_ = false;
            // Taken before the grab: whatever is drawn from here on is reported next time.
            if (whole) {
                XDamageSubtract(display_.get(), damage_, None, None);
                // The grab goes over another connection: the subtraction must have reached
                // the server before it, or drawing between the two is neither grabbed nor
                // reported (the region stays non-empty, so no new event comes).
                XSync(display_.get(), False);
            } else {
                whole = !FetchDamage(area, rects);
            }
        }
        if (whole) {
            return GrabWhole(area, damage);
        }
        if (rects.empty()) {
            return CaptureStatus::Unchanged;
        }
        for (const CaptureRect& r : rects) {
            if (!GrabPart(area, r)) {
                // The damage is taken: the readers keep the last good picture, and the next
                // Update grabs the whole area so nothing missed here stays stale.
                grabWholeNext_ = true;
                return CaptureStatus::Unchanged;
            }
        }
        damage.insert(damage.end(), rects.begin(), rects.end());
        return CaptureStatus::Changed;
    }

    const uint8_t* Pixels() const override { return havePicture_ ? picture_.data() : nullptr; }
    int Stride() const override { return area_.width * kBytesPerPixel; }

    bool GetCursor(CaptureCursor& cursor) override {
        if (!pointerKnown_) {
            return false;
        }
        if (cursorDirty_ && hasFixes_) {
            FetchCursorShape();
        }
        if (cursor_.pixels.empty()) {
            return false;
        }
        cursor.x = pointerX_;
        cursor.y = pointerY_;
        cursor.pixels = cursor_.pixels.data();
        cursor.width = cursor_.width;
        cursor.height = cursor_.height;
        cursor.xhot = cursor_.xhot;
        cursor.yhot = cursor_.yhot;
        cursor.serial = cursorSerial_;
        return true;
    }

    CaptureRect ScreenSize() const override { return {0, 0, screenWidth_, screenHeight_}; }
    const char* Name() const override { return "x11"; }

private:
    void QueryPointer() {
        Window rootReturn = 0;
        Window child = 0;
        int wx = 0;
        int wy = 0;
        unsigned mask = 0;
        pointerKnown_ = XQueryPointer(display_.get(), root_, &rootReturn, &child, &pointerX_,
                                      &pointerY_, &wx, &wy, &mask) != 0;
    }

    void ReadEvents() {
        Display* d = display_.get();
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (damage_ != 0 && ev.type == damageEventBase_ + XDamageNotify) {
                damagePending_ = true;
            } else if (ev.type == ConfigureNotify && ev.xconfigure.window == root_) {
                if (ev.xconfigure.width != screenWidth_ || ev.xconfigure.height != screenHeight_) {
                    screenWidth_ = ev.xconfigure.width;
                    screenHeight_ = ev.xconfigure.height;
                    havePicture_ = false; // a screen change: everything anew
                }
            } else if (hasFixes_ && ev.type == fixesEventBase_ + XFixesCursorNotify) {
                cursorDirty_ = true;
            }
        }
    }

    // The damage since the last call, clipped to `area`, in picture coordinates. False when
    // it is too much to grab piece by piece.
    bool FetchDamage(const CaptureRect& area, std::vector<CaptureRect>& rects) {
        Display* d = display_.get();
        XDamageSubtract(d, damage_, None, region_);
        int count = 0;
        RegionRects list(XFixesFetchRegion(d, region_, &count));
        if ((!list && count > 0) || count > kMaxDamageRects) {
            return false;
        }
        int64_t pixels = 0;
        for (int i = 0; i < count; ++i) {
            const XRectangle& x = list.get()[i];
            const CaptureRect r = Intersect({x.x, x.y, x.width, x.height}, area);
            if (r.width == 0) {
                continue;
            }
            pixels += static_cast<int64_t>(r.width) * r.height;
            rects.push_back({r.x - area.x, r.y - area.y, r.width, r.height});
        }
        return pixels * 100 <= static_cast<int64_t>(area.width) * area.height * kWholeGrabPercent;
    }

    CaptureStatus GrabWhole(const CaptureRect& area, std::vector<CaptureRect>& damage) {
        GrabbedImage image;
        if (!grabber_->Grab(area.x, area.y, area.width, area.height, image)) {
            havePicture_ = false;
            return CaptureStatus::NoPicture;
        }
        const size_t rowBytes = static_cast<size_t>(area.width) * kBytesPerPixel;
        picture_.resize(rowBytes * area.height);
        for (int row = 0; row < area.height; ++row) {
            std::memcpy(picture_.data() + row * rowBytes,
                        image.pixels + static_cast<size_t>(row) * image.stride, rowBytes);
        }
        area_ = area;
        havePicture_ = true;
        grabWholeNext_ = false;
        damage.push_back({0, 0, area.width, area.height});
        return CaptureStatus::Changed;
    }

    // `r` in picture coordinates; the grabber blackens what lies off the screen.
    bool GrabPart(const CaptureRect& area, const CaptureRect& r) {
        GrabbedImage image;
        if (!grabber_->Grab(area.x + r.x, area.y + r.y, r.width, r.height, image)) {
            return false;
        }
        const size_t stride = static_cast<size_t>(area.width) * kBytesPerPixel;
        const size_t rowBytes = static_cast<size_t>(r.width) * kBytesPerPixel;
        uint8_t* dst = picture_.data() + r.y * stride + static_cast<size_t>(r.x) * kBytesPerPixel;
        for (int row = 0; row < r.height; ++row, dst += stride) {
            std::memcpy(dst, image.pixels + static_cast<size_t>(row) * image.stride, rowBytes);
        }
        return true;
    }

    // Only when the shape changed: the server hands out a fresh copy on every call.
    void FetchCursorShape() {
        if (FetchX11CursorImage(display_.get(), cursor_)) {
            cursorDirty_ = false;
            ++cursorSerial_;
        }
    }

    WatchDisplayPtr display_;
    std::unique_ptr<IScreenGrabber> grabber_;
    Window root_ = 0;
    int screenWidth_ = 0;
    int screenHeight_ = 0;

    int damageEventBase_ = 0;
    Damage damage_ = 0;
    XserverRegion region_ = 0;
    bool damagePending_ = true; // whatever happened before we subscribed

    CaptureRect area_;
    bool havePicture_ = false;
    bool grabWholeNext_ = false;   // a partial grab failed: the damage it took is not in picture_
    std::vector<uint8_t> picture_; // BGRX, area_.width × 4 bytes a row

    bool pointerKnown_ = false;
    int pointerX_ = 0;
    int pointerY_ = 0;
    bool hasFixes_ = false;
    int fixesEventBase_ = 0;
    bool cursorDirty_ = true;
    uint64_t cursorSerial_ = 0;
    X11CursorImage cursor_;
};

} // namespace

std::unique_ptr<ICaptureBackend> CreateX11CaptureBackend() {
    return CreateX11CaptureBackend(CreateX11ScreenGrabber());
}

std::unique_ptr<ICaptureBackend> CreateX11CaptureBackend(std::unique_ptr<IScreenGrabber> grabber) {
    if (!grabber) {
        return nullptr;
    }
    auto lock = LockX11Connections();
    WatchDisplayPtr display(OpenX11Display().release());
    if (!display) {
        return nullptr;
    }
    x11::RegisterDisplay(display.get());
    return std::make_unique<X11CaptureBackend>(std::move(display), std::move(grabber));
}
