#include "platform/capture/CaptureBackend.h"

#include "platform/DebugOutput.h"
#include "platform/portal/PortalCaptureBackend.h"
#include "platform/x11/X11CaptureBackend.h"

#include <cstdlib>
#include <cstring>

namespace {

const char* SystemGetenv(const char* name) {
    return std::getenv(name);
}

bool Is(const char* value, const char* expected) {
    return value != nullptr && std::strcmp(value, expected) == 0;
}

} // namespace

CaptureBackendKind ChooseCaptureBackend(const char* (*getenv)(const char*)) {
    if (getenv == nullptr) {
        getenv = SystemGetenv;
    }
    const char* forced = getenv("ORVELLA_CAPTURE");
    if (Is(forced, "x11")) {
        return CaptureBackendKind::X11;
    }
    if (Is(forced, "portal")) {
        return CaptureBackendKind::Portal;
    }
    if (forced != nullptr && *forced != '\0') {
        DebugOutputF("ORVELLA_CAPTURE=%s is neither x11 nor portal; ignored\n", forced);
    }
    if (Is(getenv("XDG_SESSION_TYPE"), "wayland")) {
        return CaptureBackendKind::Portal;
    }
    const char* wayland = getenv("WAYLAND_DISPLAY");
    const char* x11 = getenv("DISPLAY");
    if (wayland != nullptr && *wayland != '\0' && (x11 == nullptr || *x11 == '\0')) {
        return CaptureBackendKind::Portal;
    }
    return CaptureBackendKind::X11;
}

std::unique_ptr<ICaptureBackend> CreateCaptureBackend() {
    return CreateCaptureBackend(ChooseCaptureBackend());
}

std::unique_ptr<ICaptureBackend> CreateCaptureBackend(CaptureBackendKind kind) {
    switch (kind) {
    case CaptureBackendKind::X11:
        return CreateX11CaptureBackend();
    case CaptureBackendKind::Portal:
        return CreatePortalCaptureBackend();
    }
    return nullptr;
}
