#include "pipeline/FrameQueue.h"

#include "platform/DebugOutput.h"

#include <algorithm>
#include <chrono>

namespace {

// A bounded lock wait; reports and fails instead of hanging the pipeline.
// The bound is measured on the monotonic clock; each slice waits against the wall clock
// (pthread_mutex_timedlock, which the thread sanitizer understands, unlike the monotonic
// variant), so a wall-clock jump can stretch or shorten one 100 ms slice, never the bound.
std::unique_lock<std::timed_mutex> LockBounded(std::timed_mutex& m) {
    using namespace std::chrono;
    std::unique_lock lock(m, std::defer_lock);
    const auto end = steady_clock::now() + milliseconds(FrameQueue::kLockTimeoutMs);
    for (;;) {
        const auto remaining = end - steady_clock::now();
        if (remaining <= steady_clock::duration::zero()) {
            DebugOutput("Possible Deadlock\n");
            return lock;
        }
        const auto slice = std::min<steady_clock::duration>(remaining, milliseconds(100));
        if (lock.try_lock_until(system_clock::now() +
                                duration_cast<system_clock::duration>(slice))) {
            return lock;
        }
    }
}

} // namespace

FrameQueue::~FrameQueue() {
    Flush(true);
}

void FrameQueue::Allocate(uint32_t count, uint32_t size) {
    capacity_ = count;
    bufferSize_ = size;
    if (count == 0 || size == 0) {
        return;
    }
    std::lock_guard lock(poolMutex_);
    for (uint32_t i = 0; i < count; ++i) {
        pool_.push_back(MediaBuffer::Create(size));
    }
}

MediaBufferPtr FrameQueue::GetFree() {
    auto lock = LockBounded(poolMutex_);
    if (!lock.owns_lock()) {
        return nullptr;
    }
    if (pool_.empty()) {
        pool_.push_back(MediaBuffer::Create(bufferSize_));
    }
    // Last returned, first handed out: the buffers in use stay the same few, and the rest
    // of a large pool is never touched, so it never becomes resident memory.
    MediaBufferPtr b = std::move(pool_.back());
    pool_.pop_back();
    b->length = 0;
    return b;
}

void FrameQueue::ReturnFree(MediaBufferPtr& buffer) {
    if (!buffer) {
        return;
    }
    auto lock = LockBounded(poolMutex_);
    if (!lock.owns_lock()) {
        return;
    }
    pool_.push_back(std::move(buffer));
}

void FrameQueue::ReturnFree(MediaBufferPtr&& buffer) {
    MediaBufferPtr b = std::move(buffer);
    ReturnFree(b);
}

bool FrameQueue::Push(MediaBufferPtr& buffer) {
    auto lock = LockBounded(listMutex_);
    if (!lock.owns_lock()) {
        return false;
    }
    waiting_.push_back(std::move(buffer));
    return true;
}

MediaBufferPtr FrameQueue::Pop() {
    auto lock = LockBounded(listMutex_);
    if (!lock.owns_lock() || waiting_.empty()) {
        return nullptr;
    }
    MediaBufferPtr b = std::move(waiting_.front());
    waiting_.pop_front();
    return b;
}

bool FrameQueue::IsFull() {
    auto lock = LockBounded(listMutex_);
    if (!lock.owns_lock()) {
        return true;
    }
    return waiting_.size() >= capacity_;
}

bool FrameQueue::DropOldest() {
    if (waiting_.empty()) {
        return false;
    }
    auto lock = LockBounded(poolMutex_);
    if (!lock.owns_lock()) {
        return false;
    }
    pool_.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
    return true;
}

bool FrameQueue::DropOldestLocked() {
    auto lock = LockBounded(listMutex_);
    if (!lock.owns_lock()) {
        return false;
    }
    return DropOldest();
}

void FrameQueue::Flush(bool freeAll) {
    std::lock_guard list(listMutex_);
    std::lock_guard pool(poolMutex_);
    while (!waiting_.empty()) {
        pool_.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
    }
    if (freeAll) {
        pool_.clear();
    }
}

size_t FrameQueue::WaitingCount() {
    std::lock_guard lock(listMutex_);
    return waiting_.size();
}

size_t FrameQueue::PoolCount() {
    std::lock_guard lock(poolMutex_);
    return pool_.size();
}
