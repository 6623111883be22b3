#include "platform/x11/X11Connection.h"

#include <X11/Xlib.h>

#include <vector>

namespace {

std::recursive_mutex& ConnectionMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// Idle connections, under ConnectionMutex. Never freed: they live as long as the process.
// There are never more than were ever in use at once (a few per live stream, bounded by the
// live-stream limit), so keeping every one costs little.
std::vector<Display*>& Idle() {
    static auto* idle = new std::vector<Display*>();
    return *idle;
}

} // namespace

std::unique_lock<std::recursive_mutex> LockX11Connections() {
    return std::unique_lock(ConnectionMutex());
}

void X11DisplayCloser::operator()(_XDisplay* display) const {
    auto lock = LockX11Connections();
    XSync(display, True); // the previous user's events and errors go with it
    Idle().push_back(display);
}

X11DisplayPtr OpenX11Display() {
    auto lock = LockX11Connections();
    // Before the first connection: Xlib 1.8 does it itself, older ones do not.
    static const Status threads = XInitThreads();
    (void)threads;
    if (!Idle().empty()) {
        Display* display = Idle().back();
        Idle().pop_back();
        return X11DisplayPtr(display);
    }
    return X11DisplayPtr(XOpenDisplay(nullptr));
}
