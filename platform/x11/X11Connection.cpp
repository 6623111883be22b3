#include "platform/x11/X11Connection.h"

#include <X11/Xlib.h>

namespace {

std::recursive_mutex& ConnectionMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

} // namespace

std::unique_lock<std::recursive_mutex> LockX11Connections() {
    return std::unique_lock(ConnectionMutex());
}

void X11DisplayCloser::operator()(_XDisplay* display) const {
    auto lock = LockX11Connections();
    XCloseDisplay(display);
}

X11DisplayPtr OpenX11Display() {
    auto lock = LockX11Connections();
    // Before the first connection: Xlib 1.8 does it itself, older ones do not.
    static const Status threads = XInitThreads();
    (void)threads;
    return X11DisplayPtr(XOpenDisplay(nullptr));
}
