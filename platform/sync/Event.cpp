/*
 * A flag guarded by a mutex and condition variable: Set raises it and wakes waiters, and Wait
 * blocks until it is raised.
 */
#include "platform/sync/Event.h"

Event::Event(Reset mode, bool initiallySet) : mode_(mode), set_(initiallySet) {}

void Event::Set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    if (mode_ == Reset::Manual) {
        cv_.notify_all();
    } else {
        cv_.notify_one();
    }
}

void Event::ResetEvent() {
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool Event::Wait(int64_t timeoutMs) {
    std::unique_lock lock(mutex_);
    if (timeoutMs < 0) {
        cv_.wait(lock, [this] { return set_; });
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return set_; })) {
        return false;
    }
    // Clearing under the same lock lets at most one waiter consume each Set in auto mode; any
    // other waiter then finds the flag false and keeps waiting.
    if (mode_ == Reset::Auto) {
        set_ = false;
    }
    return true;
}

bool Event::IsSet() const {
    std::lock_guard lock(mutex_);
    return set_;
}
