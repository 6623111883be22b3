#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// One picture of the whole screen as 32-bit BGRX rows (4 bytes a pixel, blue first).
struct ScreenImage {
    int width = 0;
    int height = 0;
    int stride = 0; // bytes per row
    std::vector<uint8_t> pixels;
};

// Takes single pictures of the screen (for the device library's thumbnail; the capture
// pipeline has its own fast grabber). One thread at a time: it keeps its own connection.
class IScreenSnapshot {
public:
    virtual ~IScreenSnapshot() = default;
    // False when there is no display or the server refused.
    virtual bool Grab(ScreenImage& image) = 0;
};

// Grabs the root window of $DISPLAY.
std::unique_ptr<IScreenSnapshot> CreateX11ScreenSnapshot();
