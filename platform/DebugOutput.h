#pragma once

#include <functional>
#include <string>
#include <string_view>

// The one diagnostics channel. Each line carries a category, the folder of the source file
// that wrote it ("pipeline", "http", "upnp", "portal", ...), and a level; ORVELLA_DEBUG picks
// which reach standard error (see DebugSelection.h: "pipeline:2,upnp:3", "*:4", or "1" for
// every category at the default level). The fixed texts end in a newline and are written
// unchanged. Thread-safe.
enum class DebugLevel : int {
    Error = 1,   // something the user asked for cannot be done
    Warning = 2, // a failure the program works around (the level of a plain DebugOutput)
    Info = 3,    // what the program decided: profiles, grants, sizes
    Detail = 4,  // per frame or per request chatter
};

// The parent folder's name in a source path: "/src/platform/upnp/GlibSide.cpp" -> "upnp".
constexpr std::string_view DebugCategoryFromPath(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) {
        return "main";
    }
    const std::string_view folder = path.substr(0, slash);
    const size_t before = folder.rfind('/');
    return before == std::string_view::npos ? folder : folder.substr(before + 1);
}

// Worked out while compiling, so a line costs no path scan at run time.
consteval std::string_view DebugCategoryOf(const char* file) {
    return DebugCategoryFromPath(file);
}

void DebugWrite(std::string_view category, DebugLevel level, const char* text);
void DebugWriteF(std::string_view category, DebugLevel level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The call sites' forms: the category is the caller's folder.
#define DebugOutput(text) DebugWrite(DebugCategoryOf(__FILE__), DebugLevel::Warning, (text))
#define DebugOutputF(...) DebugWriteF(DebugCategoryOf(__FILE__), DebugLevel::Warning, __VA_ARGS__)
#define DebugOutputAt(level, text) DebugWrite(DebugCategoryOf(__FILE__), (level), (text))
#define DebugOutputAtF(level, ...) DebugWriteF(DebugCategoryOf(__FILE__), (level), __VA_ARGS__)

// Replaces the selection read from ORVELLA_DEBUG (tests, and a program's own option).
void SetDebugSelection(std::string_view spec);

// Tests capture what was written: while a capture is installed every text goes to it
// (whatever ORVELLA_DEBUG says). Pass an empty function to remove it.
using DebugCapture = std::function<void(const std::string&)>;
void SetDebugCapture(DebugCapture capture);
