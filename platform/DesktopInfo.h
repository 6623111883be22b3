#pragma once

// The desktop's size, as the settings need it. Implemented by each display back end
// (platform/x11, platform/wayland); tests inject a fixed size.

struct DesktopSize {
    int width = 0;
    int height = 0;
};

class IDesktopInfo {
public:
    virtual ~IDesktopInfo() = default;
    // The desktop's size in pixels; 0 × 0 when there is no display.
    virtual DesktopSize GetDesktopSize() = 0;
};
