#include "platform/x11/X11CaptureBackend.h"

std::unique_ptr<ICaptureBackend> CreateX11CaptureBackend() {
    return nullptr;
}
