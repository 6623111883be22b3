#include "pipeline/FrameQueue.h"

#include "platform/DebugOutput.h"

#include <chrono>

namespace {

// A bounded lock wait; reports and fails instead of hanging the pipeline.
std::unique_lock<std::timed_mutex> LockBounded(std::timed_mutex& m) {
    std::unique_lock lock(m, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(FrameQueue::kLockTimeoutMs))) {
        DebugOutput("Possible Deadlock\n");
    }
    return lock;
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
    MediaBufferPtr b = std::move(pool_.front());
    pool_.pop_front();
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
