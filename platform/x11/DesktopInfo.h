#pragma once

#include <memory>

struct DesktopSize {
    int width = 0;
    int height = 0;
};

// Where the desktop's size comes from; tests inject a fixed size.
class IDesktopInfo {
public:
    virtual ~IDesktopInfo() = default;
    // The desktop's size in pixels; 0 × 0 when there is no display.
    virtual DesktopSize GetDesktopSize() = 0;
};

// Reads the root window of $DISPLAY, opening and closing its own connection per call.
std::unique_ptr<IDesktopInfo> CreateX11DesktopInfo();

// Makes Xlib safe for a process whose threads each open their own connection (every
// pipeline, the thumbnail, the UI): Xlib and its extensions keep process-wide records.
// Call first thing in main, before any thread or connection exists.
void InitX11Threads();
