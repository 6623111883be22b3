#pragma once

#include <atomic>
#include <cstdint>

// The reference count of an object of the model. Objects are called on their apartment,
// but pointers to them are copied and dropped on other threads too (the device host's
// workers), so the count is atomic.
class RefCount {
public:
    uint32_t Increment() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // The new count; the caller deletes the object when it is zero.
    uint32_t Decrement() { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    uint32_t Value() const { return count_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> count_{0};
};
