#pragma once

#include <functional>
#include <string>

// The one diagnostics channel. The system's fixed texts (they end in a newline) go to
// standard error when ORVELLA_DEBUG is set and nowhere otherwise. Thread-safe.
void DebugOutput(const char* text);

// printf-style convenience for the fixed texts that carry a number ("Resending frame %u\n").
void DebugOutputF(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tests capture what was written: while a capture is installed every text goes to it
// (whatever ORVELLA_DEBUG says). Pass an empty function to remove it.
using DebugCapture = std::function<void(const std::string&)>;
void SetDebugCapture(DebugCapture capture);
