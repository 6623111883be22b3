#pragma once

#include "geometry/Rect.h"

#include <chrono>
#include <memory>
#include <optional>

// Finds the element under a screen point in an application's accessibility tree (AT-SPI):
// a web page's element in a browser, a widget in a GTK or Qt program.
class IAccessibleLocator {
public:
    virtual ~IAccessibleLocator() = default;
    // The screen rectangle of the deepest accessible object at (x, y) in the application
    // of process `pid`; nullopt when there is no accessibility bus, the application is not
    // on it, or no answer came within `bound` (the caller never waits longer).
    virtual std::optional<Rect> ElementAt(int pid, int x, int y,
                                          std::chrono::milliseconds bound) = 0;
};

// Talks to the session's accessibility bus from a thread of its own, started on first use.
std::unique_ptr<IAccessibleLocator> CreateAtspiAccessibleLocator();
