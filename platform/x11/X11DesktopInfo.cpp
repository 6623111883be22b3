#include "platform/x11/DesktopInfo.h"

#include <X11/Xlib.h>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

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
            return std::nullopt;
        }
        return DesktopSize{attrs.width, attrs.height};
    }
};

} // namespace

std::unique_ptr<IDesktopInfo> CreateX11DesktopInfo() {
    return std::make_unique<X11DesktopInfo>();
}
