#pragma once

#include "geometry/Rect.h"

#include <cstdint>
#include <memory>
#include <optional>

// A top-level window as the desktop shows it.
struct TopWindow {
    uint64_t id = 0; // the application's window (not the window manager's frame)
    Rect outer;      // on screen, with the window manager's frame
    int pid = 0;     // the owning process when it says so (_NET_WM_PID), else 0
};

// Questions about the other windows on the desktop, for the screen-portion frame.
// One thread at a time (the UI thread): it keeps its own connection.
class IDesktopWindows {
public:
    virtual ~IDesktopWindows() = default;
    // The topmost visible top-level window that contains the screen point (x, y), leaving
    // out `skip` (one of our own windows) and whatever frames it; nullopt when none.
    virtual std::optional<TopWindow> WindowAt(int x, int y, uint64_t skip) = 0;
    // True while the first pointer button is held down, also while another client (the
    // window manager moving or sizing a window) has the pointer grabbed.
    virtual bool IsLeftButtonDown() = 0;
    // Makes `shape` (rectangles in window coordinates) both the window's visible and its
    // input shape, so presses outside it reach the windows beneath. False when the display
    // has no SHAPE extension.
    virtual bool SetShape(uint64_t window, const Rect* rects, int count) = 0;
    // Adds "skip taskbar" and "skip pager" to the window's state, keeping what is there.
    // Call while the window is not shown: the window manager reads it when mapping and
    // drops it when the window is hidden.
    virtual void KeepOffTaskbar(uint64_t window) = 0;
};

// Works on $DISPLAY; null when there is no display.
std::unique_ptr<IDesktopWindows> CreateX11DesktopWindows();
