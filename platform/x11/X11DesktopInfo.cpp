/*
 * Reports the size of the default display's root window, retrying the connection a few times
 * before giving up, and exposes XInitThreads for use at startup. Each attempt takes a connection
 * from the shared pool and hands it back when it returns.
 */
#include "platform/x11/X11DesktopInfo.h"

#include "platform/x11/X11Connection.h"

#include <X11/Xlib.h>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

namespace {

class X11DesktopInfo final : public IDesktopInfo {
public:
    DesktopSize GetDesktopSize() override {
        // A busy server now and then drops a connection during its handshake: try again
        // before concluding there is no display.
        for (int attempt = 0; attempt < 3; ++attempt) {
            // With at most three attempts and a 50 ms pause after each failure, a missing display
            // costs at most about 150 ms.
            if (std::optional<DesktopSize> size = TryOnce()) {
                return *size;
            }
            // With no DISPLAY set, a retry cannot succeed, so the loop stops at once.
            if (std::getenv("DISPLAY") == nullptr) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The default-constructed size means there is no display.
        return {};
    }

private:
    static std::optional<DesktopSize> TryOnce() {
        // When `display` leaves scope, the connection goes back to the pool rather than being
        // closed.
        X11DisplayPtr display = OpenX11Display();
        if (!display) {
            return std::nullopt;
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

void InitX11Threads() {
    XInitThreads();
}
