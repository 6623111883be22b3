#pragma once

#include <chrono>
#include <functional>

// The one thread on which the device objects live and are called, one call at a time.
// The tray program uses its UI thread; tests and tools use ThreadApartment.
class Apartment {
public:
    virtual ~Apartment() = default;

    // Runs `fn` on the apartment's thread and waits for it. Called on that thread itself,
    // runs `fn` at once. False when `fn` did not run: the apartment did not take it up
    // within `timeout`, or it is shut down. A call that has started always runs to its end
    // before Call returns (it may use the caller's stack). Exceptions thrown by `fn` are
    // swallowed (the call still counts as run).
    virtual bool Call(const std::function<void()>& fn, std::chrono::milliseconds timeout) = 0;
    // True on the apartment's own thread.
    virtual bool IsCurrentThread() const = 0;
};
