#pragma once

#include <cstdint>
#include <vector>

struct _XDisplay;

// The pointer's shape as the X server has it (XFixes), as B, G, R, A bytes, premultiplied.
struct X11CursorImage {
    std::vector<uint8_t> pixels; // width × height × 4
    int width = 0;
    int height = 0;
    int xhot = 0;
    int yhot = 0;
};

// Asks the server for the current shape (a round trip and a fresh copy: call it only when
// the shape changed). False, with `image` untouched, when the server gives none.
bool FetchX11CursorImage(_XDisplay* display, X11CursorImage& image);
