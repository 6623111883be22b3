#include "platform/x11/ScreenSnapshot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace {

using DisplayPtr = std::unique_ptr<Display, decltype(&XCloseDisplay)>;
// XDestroyImage is a macro over the image's own function table.
struct XImageDeleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using XImagePtr = std::unique_ptr<XImage, XImageDeleter>;

// Position of the lowest set bit and the width of a channel mask.
void MaskShift(unsigned long mask, int& shift, int& bits) {
    shift = 0;
    bits = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    while ((mask & 1) != 0) {
        mask >>= 1;
        ++bits;
    }
}

uint8_t Channel(unsigned long pixel, int shift, int bits) {
    if (bits == 0) {
        return 0;
    }
    unsigned long v = (pixel >> shift) & ((1ul << bits) - 1);
    return static_cast<uint8_t>(bits >= 8 ? v >> (bits - 8) : v * 255 / ((1ul << bits) - 1));
}

class X11ScreenSnapshot final : public IScreenSnapshot {
public:
    bool Grab(ScreenImage& image) override {
        // The connection is kept between grabs: closing the only client of an X server
        // may make it reset, and a reconnect during the reset fails.
        if (!display_) {
            display_.reset(XOpenDisplay(nullptr));
            if (!display_) {
                return false;
            }
        }
        if (!GrabRoot(display_.get(), image)) {
            display_.reset(); // start afresh next time
            return false;
        }
        return true;
    }

private:
    static bool GrabRoot(Display* display, ScreenImage& image) {
        Window root = DefaultRootWindow(display);
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(display, root, &attrs) || attrs.width <= 0 || attrs.height <= 0) {
            return false;
        }
        XImagePtr xi(XGetImage(display, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap));
        if (!xi) {
            return false;
        }
        image.width = attrs.width;
        image.height = attrs.height;
        image.stride = attrs.width * 4;
        image.pixels.resize(static_cast<size_t>(image.stride) * image.height);
        const bool directBgrx = xi->bits_per_pixel == 32 && xi->red_mask == 0xFF0000 &&
                                xi->green_mask == 0xFF00 && xi->blue_mask == 0xFF &&
                                xi->byte_order == LSBFirst;
        if (directBgrx) {
            for (int y = 0; y < image.height; ++y) {
                std::memcpy(&image.pixels[static_cast<size_t>(y) * image.stride],
                            xi->data + static_cast<size_t>(y) * xi->bytes_per_line,
                            static_cast<size_t>(image.stride));
            }
            return true;
        }
        // Other visuals (16-bit, swapped byte order): slow but correct, and rare.
        int rs, rb, gs, gb, bs, bb;
        MaskShift(xi->red_mask, rs, rb);
        MaskShift(xi->green_mask, gs, gb);
        MaskShift(xi->blue_mask, bs, bb);
        for (int y = 0; y < image.height; ++y) {
            uint8_t* row = &image.pixels[static_cast<size_t>(y) * image.stride];
            for (int x = 0; x < image.width; ++x) {
                unsigned long p = XGetPixel(xi.get(), x, y);
                row[4 * x + 0] = Channel(p, bs, bb);
                row[4 * x + 1] = Channel(p, gs, gb);
                row[4 * x + 2] = Channel(p, rs, rb);
                row[4 * x + 3] = 0xFF;
            }
        }
        return true;
    }

    DisplayPtr display_{nullptr, &XCloseDisplay};
};

} // namespace

std::unique_ptr<IScreenSnapshot> CreateX11ScreenSnapshot() {
    return std::make_unique<X11ScreenSnapshot>();
}
