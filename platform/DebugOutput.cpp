#include "platform/DebugOutput.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

std::mutex& CaptureMutex() {
    static std::mutex m;
    return m;
}

DebugCapture& Capture() {
    static DebugCapture c;
    return c;
}

bool Enabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("ORVELLA_DEBUG");
        return v != nullptr && *v != '\0';
    }();
    return enabled;
}

} // namespace

void DebugOutput(const char* text) {
    if (text == nullptr) {
        return;
    }
    {
        std::lock_guard lock(CaptureMutex());
        if (Capture()) {
            Capture()(text);
            return;
        }
    }
    if (Enabled()) {
        std::fputs(text, stderr);
    }
}

void DebugOutputF(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    DebugOutput(text);
}

void SetDebugCapture(DebugCapture capture) {
    std::lock_guard lock(CaptureMutex());
    Capture() = std::move(capture);
}
