/*
 * Chooses and creates the screen-capture back end: the portal in a Wayland session, X11 otherwise.
 * It also routes the program's state folder and new-viewer notices to the portal code.
 */
#include "platform/capture/CaptureBackend.h"

#include "platform/DebugOutput.h"
#include "platform/portal/PortalCaptureBackend.h"
#include "platform/wayland/WaylandDesktopInfo.h"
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
    // ORVELLA_CAPTURE is only checked for a known value; even a recognised value does not change
    // the choice, because the session type alone decides.
    if (forced != nullptr && *forced != '\0' && !Is(forced, "x11") && !Is(forced, "portal")) {
        DebugOutputF("ORVELLA_CAPTURE=%s is neither x11 nor portal; ignored\n", forced);
    }
    // The injected getenv is passed through, so a test's environment decides the session type as
    // well.
    return IsWaylandSession(getenv) ? CaptureBackendKind::Portal : CaptureBackendKind::X11;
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
    // This line is reached only for a kind value outside the enum's named members.
    return nullptr;
}

void SetCaptureStateFolder(const std::string& folder) {
    SetPortalTokenFile(folder + kPortalTokenFileName);
}

void NoteCaptureViewer() {
    // The same session test used for creation applies here, so the notice reaches the portal only
    // when the portal is the chosen back end.
    if (CaptureWaitsForTheDesktop()) {
        NotePortalViewer();
    }
}

bool CaptureWaitsForTheDesktop() {
    return IsWaylandSession();
}
