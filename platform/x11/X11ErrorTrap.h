#pragma once

#include "platform/x11/X11Connection.h"

#include <X11/Xlib.h>
#include <memory>

// Xlib's default handler ends the process on any protocol error (a window that vanished
// between two requests, a grab when the screen shrinks). The handler installed here is
// process-wide: errors on connections registered with it are counted and swallowed, all
// others go to the handler that was there before.
namespace x11 {

void RegisterDisplay(Display* display);
void UnregisterDisplay(Display* display);
// Errors seen so far on registered connections; compare before and after an XSync.
unsigned ErrorCount();

// Owner of a registered connection: unregisters, then hands it back for reuse (never
// closed, see X11Connection.h).
struct DisplayCloser {
    void operator()(Display* d) const {
        UnregisterDisplay(d);
        X11DisplayCloser{}(d);
    }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A connection to $DISPLAY (a reused one where there is one), registered; null when there
// is no display.
DisplayPtr OpenDisplay();

} // namespace x11
