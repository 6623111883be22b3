/*
 * Installs one process-wide Xlib error handler. Errors on registered connections are counted and
 * dropped, and all others go to the previous handler. OpenDisplay takes a pooled connection and
 * registers it under the connection lock. Callers read ErrorCount before and after an XSync to
 * detect failed requests.
 */
#include "platform/x11/X11ErrorTrap.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace {

std::mutex gErrorMutex;
std::vector<Display*> gOwnDisplays;
XErrorHandler gPreviousHandler = nullptr;
std::atomic<unsigned> gErrorCount{0};

int OnXError(Display* display, XErrorEvent* event) {
    bool own = false;
    {
        std::lock_guard lock(gErrorMutex);
        // The lookup runs under the mutex. The counter is atomic, so ErrorCount needs no lock.
        own = std::find(gOwnDisplays.begin(), gOwnDisplays.end(), display) != gOwnDisplays.end();
    }
    if (own) {
        gErrorCount.fetch_add(1);
        return 0;
    }
    // With no previous handler, a foreign error is ignored.
    return gPreviousHandler != nullptr ? gPreviousHandler(display, event) : 0;
}

} // namespace

namespace x11 {

void RegisterDisplay(Display* display) {
    static std::once_flag once;
    // The handler is installed only once. Whatever handler was set before the first registration
    // becomes the fallback.
    std::call_once(once, [] { gPreviousHandler = XSetErrorHandler(OnXError); });
    std::lock_guard lock(gErrorMutex);
    gOwnDisplays.push_back(display);
}

void UnregisterDisplay(Display* display) {
    std::lock_guard lock(gErrorMutex);
    // Every entry for this display is removed, duplicates included.
    std::erase(gOwnDisplays, display);
}

unsigned ErrorCount() {
    return gErrorCount.load();
}

DisplayPtr OpenDisplay() {
    // The lock makes taking the connection from the pool and registering it one step among
    // connections.
    auto lock = LockX11Connections();
    // The connection is moved into a DisplayPtr, so its release unregisters it before it goes back
    // to the pool.
    DisplayPtr display(OpenX11Display().release());
    if (display) {
        RegisterDisplay(display.get());
    }
    return display;
}

} // namespace x11
