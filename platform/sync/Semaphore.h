#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// A counting semaphore with a maximum. Release past the maximum fails (returns false)
// and leaves the count unchanged, so a caller that releases too often learns of it.
class Semaphore {
public:
    Semaphore(uint32_t initial, uint32_t maximum);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Adds `count`; false when that would pass the maximum.
    bool Release(uint32_t count = 1);
    // Takes one; false on time-out. A negative timeout waits forever.
    bool Acquire(int64_t timeoutMs = -1);
    uint32_t Count() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    uint32_t count_;
    const uint32_t maximum_;
};
