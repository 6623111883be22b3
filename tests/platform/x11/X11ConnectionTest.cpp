#include "platform/x11/X11Connection.h"
#include "TestEnv.h"
#include "platform/x11/X11ErrorTrap.h"

#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

// Whether the server still knows `pixmap`: it frees a client's resources when the client's
// connection closes, so a pixmap made on a connection tells whether that connection lives.
bool Exists(Display* checker, Pixmap pixmap) {
    const unsigned before = x11::ErrorCount();
    Window root = 0;
    int x = 0;
    int y = 0;
    unsigned w = 0;
    unsigned h = 0;
    unsigned border = 0;
    unsigned depth = 0;
    XGetGeometry(checker, pixmap, &root, &x, &y, &w, &h, &border, &depth);
    XSync(checker, False);
    return x11::ErrorCount() == before;
}

Pixmap Mark(Display* display) {
    const Pixmap p = XCreatePixmap(display, DefaultRootWindow(display), 1, 1,
                                   static_cast<unsigned>(DefaultDepth(display, 0)));
    XSync(display, False);
    return p;
}

// Connections are never closed while the program runs (closing one under churn corrupted
// the heap): not when more are handed back at once than were ever idle before, and not the
// one the selector's window list uses.
TEST(X11Connection, HandedBackConnectionsAreNeverClosed) {
    OV_REQUIRE_DISPLAY();
    x11::DisplayPtr checker = x11::OpenDisplay();
    ASSERT_TRUE(checker);
    std::vector<Pixmap> marks;
    {
        std::vector<X11DisplayPtr> many;
        for (int i = 0; i < 24; ++i) {
            many.push_back(OpenX11Display());
            ASSERT_TRUE(many.back()) << i;
            marks.push_back(Mark(many.back().get()));
        }
    } // all 24 handed back at once
    {
        x11::DisplayPtr registered = x11::OpenDisplay();
        ASSERT_TRUE(registered);
        marks.push_back(Mark(registered.get()));
    } // as the selector's window list hands its connection back
    for (size_t i = 0; i < marks.size(); ++i) {
        EXPECT_TRUE(Exists(checker.get(), marks[i])) << "connection " << i << " was closed";
    }
    for (Pixmap p : marks) {
        XFreePixmap(checker.get(), p);
    }
    XSync(checker.get(), False);
}

} // namespace
