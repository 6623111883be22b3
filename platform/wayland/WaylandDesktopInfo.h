#pragma once

#include "platform/DesktopInfo.h"

#include <memory>

// The size of the Wayland desktop's first monitor (its current mode), read from
// $WAYLAND_DISPLAY with a connection of its own per call: the monitor the screen-cast
// portal shares unless the user picks another (whose size the stream then brings).
std::unique_ptr<IDesktopInfo> CreateWaylandDesktopInfo();

// The one rule for X11 or Wayland, used by the capture's choice of back end, the desktop's
// size and the tray alike. True in a Wayland session: ORVELLA_CAPTURE=portal, or no
// ORVELLA_CAPTURE=x11 and XDG_SESSION_TYPE=wayland or WAYLAND_DISPLAY without DISPLAY (any
// other ORVELLA_CAPTURE is ignored). `getenv` is injectable for tests.
bool IsWaylandSession(const char* (*getenv)(const char*) = nullptr);
