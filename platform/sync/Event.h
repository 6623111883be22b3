#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// A signalled/non-signalled flag threads wait on. An auto-reset event releases one waiter
// and clears itself; a manual-reset event stays set until Reset and releases everyone.
class Event {
public:
    enum class Reset { Auto, Manual };
    explicit Event(Reset mode = Reset::Auto, bool initiallySet = false);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void ResetEvent();
    // Waits until set; false on time-out. A negative timeout waits forever.
    bool Wait(int64_t timeoutMs = -1);
    bool IsSet() const;

private:
    const Reset mode_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool set_;
};
