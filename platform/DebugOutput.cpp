/*
 * Sends each diagnostic text either to an installed capture function or, when its category and
 * level pass the selection parsed from ORVELLA_DEBUG, to standard error. One channel, built on
 * first use, holds the mutex, the capture and the selection, and the setters replace these under
 * that lock.
 */
#include "platform/DebugOutput.h"

#include "platform/DebugSelection.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

struct Channel {
    Channel() {
        const char* v = std::getenv("ORVELLA_DEBUG");
        selection = DebugSelection::Parse(v != nullptr ? v : "");
    }
    std::mutex mutex;
    DebugCapture capture;
    DebugSelection selection;
};

Channel& TheChannel() {
    // Built once, so ORVELLA_DEBUG is read only at the first write or setter call.
    static Channel c;
    return c;
}

} // namespace

void DebugWrite(std::string_view category, DebugLevel level, const char* text) {
    Channel& c = TheChannel();
    if (text == nullptr) {
        return;
    }
    {
        std::lock_guard lock(c.mutex);
        if (c.capture) {
            c.capture(text);
            return;
        }
        if (!c.selection.Shows(category, static_cast<int>(level))) {
            return;
        }
    }
    std::fputs(text, stderr);
}

void DebugWriteF(std::string_view category, DebugLevel level, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // A longer text is cut to 511 characters, and vsnprintf always ends it with a terminating
    // zero.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    DebugWrite(category, level, text);
}

void SetDebugSelection(std::string_view spec) {
    Channel& c = TheChannel();
    std::lock_guard lock(c.mutex);
    c.selection = DebugSelection::Parse(spec);
}

void SetDebugCapture(DebugCapture capture) {
    Channel& c = TheChannel();
    std::lock_guard lock(c.mutex);
    c.capture = std::move(capture);
}
