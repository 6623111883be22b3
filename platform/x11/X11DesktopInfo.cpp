#include "platform/x11/DesktopInfo.h"

#include <X11/Xlib.h>

namespace {

class X11DesktopInfo final : public IDesktopInfo {
public:
    DesktopSize GetDesktopSize() override {
        std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(nullptr),
                                                                   &XCloseDisplay);
        if (!display) {
            return {};
        }
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(display.get(), DefaultRootWindow(display.get()), &attrs)) {
            return {};
        }
        return {attrs.width, attrs.height};
    }
};

} // namespace

std::unique_ptr<IDesktopInfo> CreateX11DesktopInfo() {
    return std::make_unique<X11DesktopInfo>();
}
