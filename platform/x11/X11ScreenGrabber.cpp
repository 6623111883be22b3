#include "platform/x11/ScreenGrabber.h"

#include "platform/DebugOutput.h"
#include "platform/x11/X11CursorImage.h"
#include "platform/x11/X11ErrorTrap.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// --- owners of the C handles --------------------------------------------------------------

// The grabber's connection is kept for the next grabber instead of closed (X11Connection.h).
struct DisplayCloser {
    void operator()(Display* d) const {
        x11::UnregisterDisplay(d);
        X11DisplayCloser{}(d);
    }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// An XImage whose pixel memory belongs to someone else (the shared segment): XDestroyImage
// would free it, so the pointer is taken away first.
struct BorrowedImageDestroyer {
    void operator()(XImage* image) const {
        image->data = nullptr;
        XDestroyImage(image);
    }
};
using BorrowedImagePtr = std::unique_ptr<XImage, BorrowedImageDestroyer>;

struct ImageDestroyer {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroyer>;

// A System V shared-memory segment, private to this user (0600), attached to this process.
// It is marked for removal as soon as the server has attached it too, so it disappears
// with the last user even if the process dies.
class ShmSegment {
public:
    ShmSegment() = default;
    explicit ShmSegment(size_t size) {
        id_ = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id_ < 0) {
            return;
        }
        void* p = shmat(id_, nullptr, 0);
        if (p == reinterpret_cast<void*>(-1)) {
            shmctl(id_, IPC_RMID, nullptr);
            id_ = -1;
            return;
        }
        addr_ = static_cast<uint8_t*>(p);
        size_ = size;
    }
    ~ShmSegment() { Release(); }
    ShmSegment(ShmSegment&& o) noexcept { *this = std::move(o); }
    ShmSegment& operator=(ShmSegment&& o) noexcept {
        if (this != &o) {
            Release();
            std::swap(id_, o.id_);
            std::swap(addr_, o.addr_);
            std::swap(size_, o.size_);
        }
        return *this;
    }
    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;

    bool Valid() const { return addr_ != nullptr; }
    int Id() const { return id_; }
    uint8_t* Address() const { return addr_; }
    size_t Size() const { return size_; }
    void MarkForRemoval() {
        if (id_ >= 0) {
            shmctl(id_, IPC_RMID, nullptr);
        }
    }

private:
    void Release() {
        if (addr_ != nullptr) {
            shmdt(addr_);
            addr_ = nullptr;
        }
        MarkForRemoval();
        id_ = -1;
        size_ = 0;
    }

    int id_ = -1;
    uint8_t* addr_ = nullptr;
    size_t size_ = 0;
};

// The server's side of a segment: XShmAttach now, XShmDetach at the end.
class ShmAttachment {
public:
    ShmAttachment(Display* display, ShmSegment& segment) : display_(display) {
        info_.shmid = segment.Id();
        info_.shmaddr = reinterpret_cast<char*>(segment.Address());
        info_.readOnly = False;
        const unsigned before = x11::ErrorCount();
        attached_ = XShmAttach(display_, &info_) != 0;
        XSync(display_, False);
        if (x11::ErrorCount() != before) {
            attached_ = false; // e.g. a server on another machine cannot reach our memory
        }
    }
    ~ShmAttachment() {
        if (attached_) {
            XShmDetach(display_, &info_);
            XSync(display_, False);
        }
    }
    ShmAttachment(const ShmAttachment&) = delete;
    ShmAttachment& operator=(const ShmAttachment&) = delete;

    bool Attached() const { return attached_; }
    XShmSegmentInfo* Info() { return &info_; }

private:
    Display* display_;
    XShmSegmentInfo info_{};
    bool attached_ = false;
};

constexpr int kBytesPerPixel = 4;

class X11ScreenGrabber final : public IScreenGrabber {
public:
    explicit X11ScreenGrabber(DisplayPtr display) : display_(std::move(display)) {
        Display* d = display_.get();
        root_ = DefaultRootWindow(d);
        XWindowAttributes attrs{};
        XGetWindowAttributes(d, root_, &attrs);
        screenWidth_ = attrs.width;
        screenHeight_ = attrs.height;
        visual_ = attrs.visual;
        depth_ = attrs.depth;
        // Follow the screen size (RandR changes) without a round trip per frame.
        XSelectInput(d, root_, StructureNotifyMask);

        int errorBase = 0;
        if (XFixesQueryExtension(d, &fixesEventBase_, &errorBase)) {
            hasFixes_ = true;
            XFixesSelectCursorInput(d, root_, XFixesDisplayCursorNotifyMask);
        }
        useShm_ = XShmQueryExtension(d) != 0;
    }

    ~X11ScreenGrabber() override {
        // The image and the server's attachment go before the segment and the connection.
        shmImage_.reset();
        clippedImage_.reset();
        attachment_.reset();
        // The connection is handed back for the next grabber: it asks for nothing more.
        XSelectInput(display_.get(), root_, NoEventMask);
        if (hasFixes_) {
            XFixesSelectCursorInput(display_.get(), root_, 0);
        }
    }

    // True when the root visual is 32-bit little-endian BGRX, the only layout we convert.
    bool FormatSupported() {
        ImagePtr probe(XGetImage(display_.get(), root_, 0, 0, 1, 1, AllPlanes, ZPixmap));
        if (!probe) {
            return false;
        }
        return probe->bits_per_pixel == 32 && probe->byte_order == LSBFirst &&
               probe->red_mask == 0xff0000 && probe->green_mask == 0x00ff00 &&
               probe->blue_mask == 0x0000ff;
    }

    bool Grab(int x, int y, int width, int height, GrabbedImage& image) override {
        if (width <= 0 || height <= 0) {
            return false;
        }
        ProcessEvents();
        if (!EnsureBuffer(width, height)) {
            return false;
        }
        // The part of the rectangle that lies on the screen; the rest stays black.
        const int cx0 = std::max(x, 0);
        const int cy0 = std::max(y, 0);
        const int cx1 = std::min(x + width, screenWidth_);
        const int cy1 = std::min(y + height, screenHeight_);
        const int stride = width * kBytesPerPixel;
        uint8_t* pixels = Pixels();

        bool ok = true;
        if (cx0 >= cx1 || cy0 >= cy1) {
            std::memset(pixels, 0, static_cast<size_t>(stride) * height);
        } else if (cx0 == x && cy0 == y && cx1 == x + width && cy1 == y + height) {
            ok = GrabInto(x, y, width, height, pixels);
        } else {
            ok = GrabClipped(x, y, width, height, cx0, cy0, cx1 - cx0, cy1 - cy0, pixels);
        }
        if (!ok) {
            return false;
        }
        image.pixels = pixels;
        image.stride = stride;
        image.width = width;
        image.height = height;
        return true;
    }

    bool GetPointer(int& x, int& y, PointerShape& shape) override {
        ProcessEvents();
        Window rootReturn = 0, child = 0;
        int wx = 0, wy = 0;
        unsigned mask = 0;
        if (!XQueryPointer(display_.get(), root_, &rootReturn, &child, &x, &y, &wx, &wy, &mask)) {
            return false;
        }
        if (cursorDirty_ && hasFixes_) {
            FetchCursor();
        }
        shape.pixels = cursor_.pixels.empty() ? nullptr : cursor_.pixels.data();
        shape.width = cursor_.width;
        shape.height = cursor_.height;
        shape.xhot = cursor_.xhot;
        shape.yhot = cursor_.yhot;
        return true;
    }

    bool UsesSharedMemory() const override { return useShm_; }

private:
    uint8_t* Pixels() { return useShm_ ? segment_.Address() : plain_.data(); }

    // Sizes the pixel store for width × height; it only grows, so a selection that shrinks
    // and grows again does not reallocate.
    bool EnsureBuffer(int width, int height) {
        const size_t bytes = static_cast<size_t>(width) * height * kBytesPerPixel;
        if (useShm_) {
            if (!segment_.Valid() || segment_.Size() < bytes || !shmImage_ ||
                shmImage_->width != width || shmImage_->height != height) {
                if (!SetUpShm(width, height, bytes)) {
                    DebugOutput("Screen capture without shared memory\n");
                    useShm_ = false;
                }
            }
        }
        if (!useShm_ && plain_.size() < bytes) {
            plain_.resize(bytes);
        }
        return true;
    }

    bool SetUpShm(int width, int height, size_t bytes) {
        shmImage_.reset();
        clippedImage_.reset();
        if (!segment_.Valid() || segment_.Size() < bytes) {
            attachment_.reset();
            segment_ = ShmSegment(bytes);
            if (!segment_.Valid()) {
                return false;
            }
            attachment_ = std::make_unique<ShmAttachment>(display_.get(), segment_);
            segment_.MarkForRemoval();
            if (!attachment_->Attached()) {
                attachment_.reset();
                segment_ = ShmSegment();
                return false;
            }
        }
        shmImage_.reset(MakeShmImage(width, height));
        return shmImage_ != nullptr;
    }

    XImage* MakeShmImage(int width, int height) {
        XImage* image = XShmCreateImage(display_.get(), visual_, depth_, ZPixmap,
                                        reinterpret_cast<char*>(segment_.Address()),
                                        attachment_->Info(), width, height);
        if (image != nullptr && image->bytes_per_line != width * kBytesPerPixel) {
            BorrowedImageDestroyer{}(image);
            return nullptr;
        }
        return image;
    }

    // Whole rectangle on screen: straight into the store, rows packed.
    bool GrabInto(int x, int y, int width, int height, uint8_t* pixels) {
        const unsigned before = x11::ErrorCount();
        if (useShm_) {
            if (!XShmGetImage(display_.get(), root_, shmImage_.get(), x, y, AllPlanes)) {
                return false;
            }
        } else {
            ImagePtr img(XGetImage(display_.get(), root_, x, y, width, height, AllPlanes, ZPixmap));
            if (!img) {
                return false;
            }
            for (int row = 0; row < height; ++row) {
                std::memcpy(pixels + static_cast<size_t>(row) * width * kBytesPerPixel,
                            img->data + static_cast<size_t>(row) * img->bytes_per_line,
                            static_cast<size_t>(width) * kBytesPerPixel);
            }
        }
        return x11::ErrorCount() == before;
    }

    // Part of the rectangle off screen: grab the visible part packed at the start of the
    // store, spread its rows out to their places (last row first, so nothing is overwritten
    // before it moved), and blacken the rest.
    bool GrabClipped(int x, int y, int width, int height, int cx, int cy, int cw, int ch,
                     uint8_t* pixels) {
        if (useShm_) {
            if (!clippedImage_ || clippedImage_->width != cw || clippedImage_->height != ch) {
                clippedImage_.reset(MakeShmImage(cw, ch));
                if (!clippedImage_) {
                    return false;
                }
            }
            const unsigned before = x11::ErrorCount();
            if (!XShmGetImage(display_.get(), root_, clippedImage_.get(), cx, cy, AllPlanes) ||
                x11::ErrorCount() != before) {
                return false;
            }
        } else if (!GrabInto(cx, cy, cw, ch, pixels)) {
            return false;
        }
        const size_t stride = static_cast<size_t>(width) * kBytesPerPixel;
        const size_t rowBytes = static_cast<size_t>(cw) * kBytesPerPixel;
        const int dx = cx - x;
        const int dy = cy - y;
        for (int row = ch - 1; row >= 0; --row) {
            uint8_t* dst = pixels + (dy + row) * stride;
            std::memmove(dst + dx * kBytesPerPixel, pixels + row * rowBytes, rowBytes);
            std::memset(dst, 0, dx * kBytesPerPixel);
            std::memset(dst + dx * kBytesPerPixel + rowBytes, 0,
                        stride - dx * kBytesPerPixel - rowBytes);
        }
        std::memset(pixels, 0, dy * stride);
        std::memset(pixels + (dy + ch) * stride, 0, (height - dy - ch) * stride);
        return true;
    }

    void ProcessEvents() {
        Display* d = display_.get();
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == ConfigureNotify && ev.xconfigure.window == root_) {
                screenWidth_ = ev.xconfigure.width;
                screenHeight_ = ev.xconfigure.height;
            } else if (hasFixes_ && ev.type == fixesEventBase_ + XFixesCursorNotify) {
                cursorDirty_ = true;
            }
        }
    }

    // Only when the shape changed: the server hands out a fresh copy on every call.
    void FetchCursor() {
        if (FetchX11CursorImage(display_.get(), cursor_)) {
            cursorDirty_ = false;
        }
    }

    DisplayPtr display_;
    Window root_ = 0;
    Visual* visual_ = nullptr;
    int depth_ = 0;
    int screenWidth_ = 0;
    int screenHeight_ = 0;

    bool useShm_ = false;
    ShmSegment segment_;
    std::unique_ptr<ShmAttachment> attachment_;
    BorrowedImagePtr shmImage_;     // the full rectangle
    BorrowedImagePtr clippedImage_; // its on-screen part, when that differs
    std::vector<uint8_t> plain_;    // the store without shared memory

    bool hasFixes_ = false;
    int fixesEventBase_ = 0;
    bool cursorDirty_ = true;
    X11CursorImage cursor_;
};

} // namespace

std::unique_ptr<IScreenGrabber> CreateX11ScreenGrabber() {
    // A server now and then drops a new connection during the handshake (Xvfb does so for
    // a few in a hundred quick reconnects); a second attempt gets through.
    constexpr int kAttempts = 3;
    // The whole set-up (extension queries included) runs as one step among connections.
    auto lock = LockX11Connections();
    DisplayPtr display;
    for (int i = 0; i < kAttempts && !display; ++i) {
        display.reset(OpenX11Display().release());
    }
    if (!display) {
        return nullptr;
    }
    x11::RegisterDisplay(display.get());
    auto grabber = std::make_unique<X11ScreenGrabber>(std::move(display));
    if (!grabber->FormatSupported()) {
        DebugOutputAt(DebugLevel::Error, "Screen capture needs a 32-bit true-colour display\n");
        return nullptr;
    }
    return grabber;
}
