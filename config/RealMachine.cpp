/*
 * Supplies the settings' machine measurements from the running system: the desktop size from
 * whichever display server the session uses, and the processor count, speed and network interfaces
 * from SysInfo. The desktop source is picked once, when the object is built, and kept for the
 * object's life.
 */
#include "config/IMachine.h"

#include "platform/wayland/WaylandDesktopInfo.h"
#include "platform/x11/X11DesktopInfo.h"

#include <chrono>

namespace {

class RealMachine final : public IMachine {
public:
    DesktopSize GetDesktopSize() override { return desktop_->GetDesktopSize(); }
    uint32_t ProcessorCount() override { return sys_.ProcessorCount(); }
    uint32_t ProcessorMHz() override { return sys_.ProcessorMHz(); }
    // steady_clock never goes back, so the difference between two readings stays valid across
    // wall-clock changes.
    uint64_t MonotonicMs() override {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
    std::optional<std::vector<NetInterface>> NetworkInterfaces() override {
        return sys_.NetworkInterfaces();
    }

private:
    // In a Wayland session X (if any) shows only its own windows: the monitor's size comes
    // from the compositor.
    std::unique_ptr<IDesktopInfo> desktop_ =
        IsWaylandSession() ? CreateWaylandDesktopInfo() : CreateX11DesktopInfo();
    SysInfo sys_;
};

} // namespace

std::unique_ptr<IMachine> CreateRealMachine() {
    return std::make_unique<RealMachine>();
}
