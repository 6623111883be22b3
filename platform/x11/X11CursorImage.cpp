/*
 * Copies the pointer image from the XFixes extension into an X11CursorImage, unpacking each ARGB
 * value into four bytes in B, G, R, A order.
 */
#include "platform/x11/X11CursorImage.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

bool FetchX11CursorImage(_XDisplay* display, X11CursorImage& image) {
    XFixesCursorImage* img = XFixesGetCursorImage(display);
    // On failure nothing in `image` has been written yet, so the caller keeps the previous shape.
    if (img == nullptr) {
        return false;
    }
    image.width = img->width;
    image.height = img->height;
    image.xhot = img->xhot;
    image.yhot = img->yhot;
    // The product is formed in size_t, so large sizes do not overflow int.
    const size_t n = static_cast<size_t>(img->width) * img->height;
    image.pixels.resize(n * 4);
    // Xlib widens each 32-bit ARGB pixel to an unsigned long.
    for (size_t i = 0; i < n; ++i) {
        const auto argb = static_cast<uint32_t>(img->pixels[i]);
        // The low byte goes first. For example, 0x80FF0000 becomes the bytes 00, 00, FF, 80.
        image.pixels[i * 4 + 0] = static_cast<uint8_t>(argb);
        image.pixels[i * 4 + 1] = static_cast<uint8_t>(argb >> 8);
        image.pixels[i * 4 + 2] = static_cast<uint8_t>(argb >> 16);
        image.pixels[i * 4 + 3] = static_cast<uint8_t>(argb >> 24);
    }
    // Everything has been copied by now, so the server's buffer can be released.
    XFree(img);
    return true;
}
