#pragma once

#include <memory>
#include <mutex>

struct _XDisplay;

// Owners of X server connections. Xlib and its extension libraries keep process-wide
// records per connection (each extension's table of displays, filled on first use and
// emptied when the connection closes), and a connection closing on one thread while
// another opens or sets one up left those records pointing at freed memory: the heap
// corruption that live streams coming and going produced. Every connection of the
// program is therefore opened, set up and closed one at a time, under one lock.

// Held while a new connection is set up (extension queries and the like); recursive, so
// the open and close below may run under it.
std::unique_lock<std::recursive_mutex> LockX11Connections();

struct X11DisplayCloser {
    void operator()(_XDisplay* display) const;
};
using X11DisplayPtr = std::unique_ptr<_XDisplay, X11DisplayCloser>;

// XOpenDisplay(nullptr) under the lock, after XInitThreads; null when there is no display.
X11DisplayPtr OpenX11Display();
