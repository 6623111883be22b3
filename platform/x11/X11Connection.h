#pragma once

#include <memory>
#include <mutex>

struct _XDisplay;

// The owner of the program's X server connections.
//
// Live streams come and go, and each opened and closed its own connection. Closing runs
// Xlib's per-extension close hooks, which keep process-wide tables of connections keyed
// by the Display address; seen in the field, one such hook re-initialised an extension
// while its connection was being closed, and the next connection, opened at the same
// address (malloc hands it out again at once), met records that pointed at freed memory:
// the heap corruption ("unaligned fastbin chunk") on a new stream's threads. So
// connections are never closed while the program runs: a finished user hands its
// connection back, and the next one takes it up again; every connection of the program
// comes from here and goes back here (none is closed by its user). Opening, setting up and
// handing back happen one at a time under one lock.

// Held while a new connection is set up (extension queries and the like); recursive, so
// the calls below may run under it.
std::unique_lock<std::recursive_mutex> LockX11Connections();

// Hands the connection back for reuse. The user deselects the events it asked for first;
// anything still queued is discarded here.
struct X11DisplayCloser {
    void operator()(_XDisplay* display) const;
};
using X11DisplayPtr = std::unique_ptr<_XDisplay, X11DisplayCloser>;

// A connection to the default display: one handed back earlier, else a new one (after
// XInitThreads). Null when there is no display.
X11DisplayPtr OpenX11Display();
