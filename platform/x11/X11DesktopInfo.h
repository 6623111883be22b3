#pragma once

#include "platform/DesktopInfo.h"

#include <memory>

// Reads the root window of $DISPLAY, opening and closing its own connection per call.
std::unique_ptr<IDesktopInfo> CreateX11DesktopInfo();

// Makes Xlib safe for a process whose threads each open their own connection (every
// pipeline, the thumbnail, the UI): Xlib and its extensions keep process-wide records.
// Call first thing in main, before any thread or connection exists.
void InitX11Threads();
