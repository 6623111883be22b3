#include "platform/x11/ScreenSnapshot.h"

#include "platform/x11/ScreenGrabber.h"
#include "platform/x11/X11DesktopInfo.h"

#include <cstring>

namespace {

// Single pictures through the capture pipeline's grabber: shared memory when the server
// offers it, and X protocol errors swallowed instead of ending the process.
class X11ScreenSnapshot final : public IScreenSnapshot {
public:
    bool Grab(ScreenImage& image) override {
        DesktopSize size = desktop_->GetDesktopSize();
        if (size.width <= 0 || size.height <= 0) {
            return false;
        }
        // Kept between grabs: closing the only client of an X server may make it reset,
        // and a reconnect during the reset fails.
        if (!grabber_) {
            grabber_ = CreateX11ScreenGrabber();
            if (!grabber_) {
                return false;
            }
        }
        GrabbedImage grabbed;
        if (!grabber_->Grab(0, 0, size.width, size.height, grabbed)) {
            grabber_.reset(); // start afresh next time
            return false;
        }
        image.width = grabbed.width;
        image.height = grabbed.height;
        image.stride = grabbed.width * 4;
        image.pixels.resize(static_cast<size_t>(image.stride) * image.height);
        for (int y = 0; y < image.height; ++y) {
            std::memcpy(&image.pixels[static_cast<size_t>(y) * image.stride],
                        grabbed.pixels + static_cast<size_t>(y) * grabbed.stride,
                        static_cast<size_t>(image.stride));
        }
        return true;
    }

private:
    std::unique_ptr<IDesktopInfo> desktop_ = CreateX11DesktopInfo();
    std::unique_ptr<IScreenGrabber> grabber_;
};

} // namespace

std::unique_ptr<IScreenSnapshot> CreateX11ScreenSnapshot() {
    return std::make_unique<X11ScreenSnapshot>();
}
