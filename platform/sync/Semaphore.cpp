/*
 * A counting semaphore on a mutex and condition variable whose count stays between 0 and the
 * maximum.
 */
#include "platform/sync/Semaphore.h"

#include <chrono>

Semaphore::Semaphore(uint32_t initial, uint32_t maximum)
    : count_(initial > maximum ? maximum : initial), maximum_(maximum) {}

bool Semaphore::Release(uint32_t count) {
    {
        std::lock_guard lock(mutex_);
        // Written as a subtraction so count_ + count cannot wrap: with maximum 5 and count 3,
        // Release(3) fails because 3 > 2.
        if (count > maximum_ - count_) {
            return false;
        }
        count_ += count;
    }
    cv_.notify_all();
    return true;
}

bool Semaphore::Acquire(int64_t timeoutMs) {
    std::unique_lock lock(mutex_);
    auto ready = [this] { return count_ > 0; };
    if (timeoutMs < 0) {
        cv_.wait(lock, ready);
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        return false;
    }
    --count_;
    return true;
}

uint32_t Semaphore::Count() const {
    std::lock_guard lock(mutex_);
    return count_;
}
