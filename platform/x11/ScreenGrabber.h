#pragma once

#include <cstdint>
#include <memory>

// A picture the grabber owns: 32-bit pixels, bytes B, G, R, X in memory (libyuv's "ARGB";
// the X byte is undefined), rows `stride` bytes apart. The caller may draw on it; it stays
// valid until the next Grab or the grabber's destruction.
struct GrabbedImage {
    uint8_t* pixels = nullptr;
    int stride = 0;
    int width = 0;
    int height = 0;
};

// The pointer's current shape: premultiplied alpha, bytes B, G, R, A in memory, rows of
// width × 4 bytes. (xhot, yhot) is the hotspot inside the image.
struct PointerShape {
    const uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int xhot = 0;
    int yhot = 0;
};

// Reads the screen. One grabber per thread at a time: it keeps its own server connection,
// shared-memory segment and image from one frame to the next, so a grab allocates nothing.
class IScreenGrabber {
public:
    virtual ~IScreenGrabber() = default;

    // Grabs the screen rectangle (x, y) width × height. Parts of it outside the screen come
    // out black. False, with `image` unchanged, when the server refused.
    virtual bool Grab(int x, int y, int width, int height, GrabbedImage& image) = 0;

    // The pointer's position in screen coordinates and its shape (the hotspot is not
    // subtracted from the position). False when the pointer cannot be read.
    virtual bool GetPointer(int& x, int& y, PointerShape& shape) = 0;

    // True when grabs go through shared memory (false: the slower copy over the socket).
    virtual bool UsesSharedMemory() const = 0;
};

// A grabber of the root window of $DISPLAY; null when no display can be opened or its
// pixel format is not 32-bit true colour.
std::unique_ptr<IScreenGrabber> CreateX11ScreenGrabber();
