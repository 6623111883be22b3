/*
 * Reads the desktop size from the Wayland compositor over a fresh connection on each call. The
 * registry listener binds the first wl_output advertised, and that output's mode listener stores
 * its current mode in an Outputs record on the caller's stack. Two round trips drive both sets of
 * events. IsWaylandSession separately decides the session kind from environment variables, in a
 * fixed order of precedence.
 */
#include "platform/wayland/WaylandDesktopInfo.h"

#include <cstdlib>
#include <cstring>
#include <wayland-client.h>

namespace {

using DisplayPtr = std::unique_ptr<wl_display, decltype(&wl_display_disconnect)>;
using RegistryPtr = std::unique_ptr<wl_registry, decltype(&wl_registry_destroy)>;
using OutputPtr = std::unique_ptr<wl_output, decltype(&wl_output_destroy)>;

struct Outputs {
    OutputPtr first{nullptr, wl_output_destroy};
    DesktopSize size;
};

// Only the mode flagged current is stored; the other advertised modes are ignored.
void OnMode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
    if ((flags & WL_OUTPUT_MODE_CURRENT) != 0) {
        static_cast<Outputs*>(data)->size = DesktopSize{width, height};
    }
}
void OnGeometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*,
                const char*, int32_t) {}
void OnDone(void*, wl_output*) {}
void OnScale(void*, wl_output*, int32_t) {}
void OnText(void*, wl_output*, const char*) {}
// The members follow wl_output_listener's order: geometry, mode, done, scale, name, description.
// OnText serves the last two.
const wl_output_listener kOutputListener = {OnGeometry, OnMode, OnDone, OnScale, OnText, OnText};

void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* outputs = static_cast<Outputs*>(data);
    // Only the first output is bound, at version 1; any later output is ignored.
    if (!outputs->first && std::strcmp(interface, wl_output_interface.name) == 0) {
        outputs->first.reset(
            static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1)));
        wl_output_add_listener(outputs->first.get(), &kOutputListener, outputs);
    }
}
void OnGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

class WaylandDesktopInfo final : public IDesktopInfo {
public:
    DesktopSize GetDesktopSize() override {
        DisplayPtr display(wl_display_connect(nullptr), wl_display_disconnect);
        if (!display) {
            // When no compositor can be reached, the size is 0 × 0.
            return {};
        }
        Outputs outputs;
        RegistryPtr registry(wl_display_get_registry(display.get()), wl_registry_destroy);
        wl_registry_add_listener(registry.get(), &kRegistryListener, &outputs);
        // The first round trip lists the globals, the second brings the output's modes.
        if (wl_display_roundtrip(display.get()) < 0 || wl_display_roundtrip(display.get()) < 0) {
            return {};
        }
        // The output proxy is destroyed while its connection is still open. When no output
        // appeared, the size stays 0 × 0.
        outputs.first.reset();
        return outputs.size;
    }
};

} // namespace

std::unique_ptr<IDesktopInfo> CreateWaylandDesktopInfo() {
    return std::make_unique<WaylandDesktopInfo>();
}

bool IsWaylandSession(const char* (*getenv)(const char*)) {
    if (getenv == nullptr) {
        // A lambda without captures converts to the function pointer type.
        getenv = [](const char* name) -> const char* { return std::getenv(name); };
    }
    const auto set = [getenv](const char* name) {
        const char* v = getenv(name);
        return v != nullptr && *v != '\0';
    };
    const auto is = [getenv](const char* name, const char* value) {
        const char* v = getenv(name);
        return v != nullptr && std::strcmp(v, value) == 0;
    };
    // ORVELLA_CAPTURE decides first; any value other than these two falls through.
    if (is("ORVELLA_CAPTURE", "portal")) {
        return true;
    }
    if (is("ORVELLA_CAPTURE", "x11")) {
        return false;
    }
    if (is("XDG_SESSION_TYPE", "wayland")) {
        return true;
    }
    // A variable counts as set only when it is non-empty. For example, WAYLAND_DISPLAY with an
    // empty DISPLAY gives true, and both set gives false.
    return set("WAYLAND_DISPLAY") && !set("DISPLAY");
}
