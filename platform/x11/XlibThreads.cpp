/*
 * Forwards to XInitThreads, so callers need no Xlib header.
 */
#include "platform/x11/XlibThreads.h"

#include <X11/Xlib.h>

void InitXlibThreads() {
    XInitThreads();
}
