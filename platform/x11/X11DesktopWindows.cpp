/*
 * Finds the top-level window under a screen point, reads the left button, and sets shape and
 * taskbar hints, all over one connection registered with the error trap. WindowAt tries the window
 * manager's stacking list first, growing each client rectangle by its frame extents. Without that
 * list it walks the root's children from the top down. It discards any answer if an X error
 * arrived in the meantime. Property reads share Cardinals, and every buffer Xlib allocates is
 * released through XPtr.
 */
#include "platform/x11/DesktopWindows.h"

#include "platform/x11/X11ErrorTrap.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <vector>

namespace {

struct XFreeDeleter {
    void operator()(void* p) const { XFree(p); }
};
template <typename T> using XPtr = std::unique_ptr<T, XFreeDeleter>;

class X11DesktopWindows final : public IDesktopWindows {
public:
    // The atoms are interned once per connection. With only_if_exists set to False, a missing atom
    // is created rather than returned as None.
    explicit X11DesktopWindows(x11::DisplayPtr display)
        : display_(std::move(display)), root_(DefaultRootWindow(display_.get())),
          stacking_(XInternAtom(display_.get(), "_NET_CLIENT_LIST_STACKING", False)),
          extents_(XInternAtom(display_.get(), "_NET_FRAME_EXTENTS", False)),
          pid_(XInternAtom(display_.get(), "_NET_WM_PID", False)),
          wmState_(XInternAtom(display_.get(), "WM_STATE", False)) {}

    std::optional<TopWindow> WindowAt(int x, int y, uint64_t skip) override {
        // This snapshot is compared after the XSync below, so it must come before any request.
        const unsigned errors = x11::ErrorCount();
        std::optional<TopWindow> found = FromClientList(x, y, skip);
        if (!found) {
            found = FromTree(x, y, skip);
        }
        // XSync makes every pending request's error reach the handler before the count is read
        // again.
        XSync(display_.get(), False);
        // A window that vanished half-way gives a garbled answer: better none.
        return x11::ErrorCount() == errors ? found : std::nullopt;
    }

    bool IsLeftButtonDown() override {
        Window rootReturn = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(display_.get(), root_, &rootReturn, &child, &rx, &ry, &wx, &wy, &mask);
        // Only the first-button bit of the modifier and button mask is tested.
        return (mask & Button1Mask) != 0;
    }

    // Rectangles with zero or negative size are dropped. If none remain, ShapeSet with an empty
    // list leaves the window with an empty shape.
    bool SetShape(uint64_t window, const Rect* rects, int count) override {
        int event = 0, error = 0;
        if (!XShapeQueryExtension(display_.get(), &event, &error)) {
            return false;
        }
        std::vector<XRectangle> xr;
        for (int i = 0; i < count; ++i) {
            const Rect& r = rects[i];
            if (r.Width() > 0 && r.Height() > 0) {
                xr.push_back({static_cast<short>(r.left), static_cast<short>(r.top),
                              static_cast<unsigned short>(r.Width()),
                              static_cast<unsigned short>(r.Height())});
            }
        }
        // Both the bounding and the input shape are set, so outside the rectangles the window is
        // neither drawn nor clickable.
        for (int kind : {ShapeBounding, ShapeInput}) {
            XShapeCombineRectangles(display_.get(), static_cast<Window>(window), kind, 0, 0,
                                    xr.data(), static_cast<int>(xr.size()), ShapeSet, Unsorted);
        }
        XFlush(display_.get());
        return true;
    }

    void KeepOffTaskbar(uint64_t window) override {
        const Atom state = XInternAtom(display_.get(), "_NET_WM_STATE", False);
        // The existing state atoms are kept, and each skip atom is added only if absent, so
        // repeated calls do not grow the list.
        std::vector<long> atoms = Cardinals(static_cast<Window>(window), state);
        for (const char* name : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
            const long a = static_cast<long>(XInternAtom(display_.get(), name, False));
            if (std::find(atoms.begin(), atoms.end(), a) == atoms.end()) {
                atoms.push_back(a);
            }
        }
        XChangeProperty(display_.get(), static_cast<Window>(window), state, XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(atoms.data()),
                        static_cast<int>(atoms.size()));
        // A round trip: the toolkit reads and rewrites the same property on its own
        // connection right after this, and must see our atoms.
        XSync(display_.get(), False);
    }

private:
    // The window manager's list, bottom to top: searched from the top.
    std::optional<TopWindow> FromClientList(int x, int y, uint64_t skip) {
        // If the window manager publishes no list, the vector is empty, the search yields nothing,
        // and WindowAt falls back to FromTree.
        std::vector<Window> clients = WindowList(root_, stacking_);
        for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
            if (*it == skip || !Viewable(*it)) {
                continue;
            }
            std::optional<Rect> outer = OuterRect(*it);
            if (outer && Contains(*outer, x, y)) {
                return TopWindow{*it, *outer, Pid(*it)};
            }
        }
        return std::nullopt;
    }

    // Without a window manager's list: the root's children, bottom to top. A child is a
    // window manager's frame or an unmanaged window; its geometry already holds any frame.
    std::optional<TopWindow> FromTree(int x, int y, uint64_t skip) {
        // `skip` is mapped to its root child, so its frame is passed over too.
        const Window skipTop = skip != 0 ? TopLevelOf(skip) : 0;
        Window rootReturn = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_.get(), root_, &rootReturn, &parent, &children, &count)) {
            return std::nullopt;
        }
        XPtr<Window> owned(children);
        // This counts down from count − 1 to 0 (topmost first). A count of zero runs no
        // iterations.
        for (unsigned i = count; i-- > 0;) {
            const Window w = children[i];
            XWindowAttributes a{};
            if (w == skipTop || !XGetWindowAttributes(display_.get(), w, &a) ||
                a.map_state != IsViewable || a.c_class == InputOnly) {
                continue;
            }
            // The border lies on both sides, so it is added twice. For example, x 10, width 100
            // and border 2 give right = 114.
            const Rect r{a.x, a.y, a.x + a.width + 2 * a.border_width,
                         a.y + a.height + 2 * a.border_width};
            if (Contains(r, x, y)) {
                const Window client = ClientOf(w);
                return TopWindow{client, r, Pid(client)};
            }
        }
        return std::nullopt;
    }

    static bool Contains(const Rect& r, int x, int y) {
        // The right and bottom edges are exclusive.
        return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
    }

    bool Viewable(Window w) {
        XWindowAttributes a{};
        return XGetWindowAttributes(display_.get(), w, &a) && a.map_state == IsViewable;
    }

    // The client's rectangle on screen grown by the frame the window manager draws round it.
    std::optional<Rect> OuterRect(Window w) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(display_.get(), w, &a)) {
            return std::nullopt;
        }
        int rx = 0, ry = 0;
        Window child = 0;
        // The attributes' x and y are relative to the parent (often a frame), so the window's
        // origin is translated into root coordinates.
        if (!XTranslateCoordinates(display_.get(), w, root_, 0, 0, &rx, &ry, &child)) {
            return std::nullopt;
        }
        Rect r{rx, ry, rx + a.width, ry + a.height};
        // _NET_FRAME_EXTENTS is left, right, top, bottom. For example, extents 1, 1, 30, 1 on a
        // client at (100, 100) of size 400×300 give 99, 69 to 501, 401.
        std::vector<long> e = Cardinals(w, extents_);
        if (e.size() >= 4) {
            r.left -= static_cast<int>(e[0]);
            r.right += static_cast<int>(e[1]);
            r.top -= static_cast<int>(e[2]);
            r.bottom += static_cast<int>(e[3]);
        }
        return r;
    }

    int Pid(Window w) {
        std::vector<long> v = Cardinals(w, pid_);
        // The result is 0 when the window has no _NET_WM_PID.
        return v.empty() ? 0 : static_cast<int>(v[0]);
    }

    // The root's child that holds `w`.
    Window TopLevelOf(Window w) {
        // At most 32 levels are climbed. A failed query or a parent of 0 keeps the current window.
        for (int depth = 0; depth < 32; ++depth) {
            Window rootReturn = 0, parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(display_.get(), w, &rootReturn, &parent, &children, &count)) {
                return w;
            }
            XPtr<Window> owned(children);
            if (parent == root_ || parent == 0) {
                return w;
            }
            w = parent;
        }
        return w;
    }

    // The application's window inside a frame: the first descendant with WM_STATE.
    Window ClientOf(Window frame) {
        std::vector<Window> level{frame};
        // This is a breadth-first search at most four levels deep. A window's own WM_STATE is
        // checked before its children.
        for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
            std::vector<Window> next;
            for (Window w : level) {
                if (HasProperty(w, wmState_)) {
                    return w;
                }
                Window rootReturn = 0, parent = 0;
                Window* children = nullptr;
                unsigned count = 0;
                if (XQueryTree(display_.get(), w, &rootReturn, &parent, &children, &count)) {
                    XPtr<Window> owned(children);
                    next.insert(next.end(), children, children + count);
                }
            }
            level = std::move(next);
        }
        // If no descendant carries WM_STATE, the frame itself is reported.
        return frame;
    }

    bool HasProperty(Window w, Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // A length of 0 fetches no data. Only the returned type shows whether the property exists.
        const int rc = XGetWindowProperty(display_.get(), w, property, 0, 0, False, AnyPropertyType,
                                          &type, &format, &items, &after, &data);
        XPtr<unsigned char> owned(data);
        return rc == Success && type != None;
    }

    // A 32-bit property as longs (Xlib hands format-32 items out as longs).
    std::vector<long> Cardinals(Window w, Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // At most 4096 items are read, and any longer property is cut there.
        const int rc = XGetWindowProperty(display_.get(), w, property, 0, 4096, False,
                                          AnyPropertyType, &type, &format, &items, &after, &data);
        XPtr<unsigned char> owned(data);
        // Any format other than 32 yields an empty vector, and callers treat that as "no
        // property".
        if (rc != Success || format != 32 || data == nullptr) {
            return {};
        }
        const long* v = reinterpret_cast<const long*>(data);
        return std::vector<long>(v, v + items);
    }

    std::vector<Window> WindowList(Window w, Atom property) {
        std::vector<long> v = Cardinals(w, property);
        // Each long is converted to a Window id.
        return std::vector<Window>(v.begin(), v.end());
    }

    x11::DisplayPtr display_;
    Window root_;
    Atom stacking_;
    Atom extents_;
    Atom pid_;
    Atom wmState_;
};

} // namespace

std::unique_ptr<IDesktopWindows> CreateX11DesktopWindows() {
    // The connection comes already registered with the error trap, which WindowAt's error check
    // depends on.
    x11::DisplayPtr display = x11::OpenDisplay();
    if (!display) {
        return nullptr;
    }
    return std::make_unique<X11DesktopWindows>(std::move(display));
}
