#pragma once

#include "media/MediaBuffer.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

// A bounded FIFO of filled buffers with its own pool of free ones.
//
// Two locks: listMutex guards `waiting`, poolMutex guards `pool`; listMutex is always taken
// first. Every lock wait except Flush's is bounded at kLockTimeoutMs; when it runs out,
// "Possible Deadlock\n" goes to the debug output and the operation fails without touching
// the lists (GetFree/Pop give null, Push/ReturnFree hand the buffer back, IsFull says
// true so that the caller drops rather than queues).
class FrameQueue {
public:
    static constexpr int kLockTimeoutMs = 3000;

    FrameQueue() = default;
    ~FrameQueue();
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;

    // Sets capacity and buffer size; with both non-zero, puts `count` buffers in the pool.
    void Allocate(uint32_t count, uint32_t size);
    // A free buffer (length 0), newly made when the pool is empty; null after a lock time-out.
    MediaBufferPtr GetFree();
    // Puts a buffer back into the pool; null is ignored. On a lock time-out the buffer
    // stays with the caller (`buffer` is left non-null).
    void ReturnFree(MediaBufferPtr& buffer);
    void ReturnFree(MediaBufferPtr&& buffer);
    // Appends to the waiting list whatever the capacity; false (buffer kept by the caller)
    // only on a lock time-out.
    bool Push(MediaBufferPtr& buffer);
    // The oldest waiting buffer, or null when none is waiting (or on a lock time-out).
    MediaBufferPtr Pop();
    bool IsFull();
    // Moves the oldest waiting buffer to the pool; false when none was waiting.
    bool DropOldestLocked();
    // Returns every waiting buffer to the pool; with freeAll also frees the pool.
    void Flush(bool freeAll);

    // The media manager changes the capacity when the profile changes.
    void SetCapacity(uint32_t count) { capacity_ = count; }
    uint32_t Capacity() const { return capacity_; }
    uint32_t BufferSize() const { return bufferSize_; }
    size_t WaitingCount();
    size_t PoolCount();

    // For the caller that must hold listMutex across IsFull and DropOldest (see DropOldest).
    std::timed_mutex& ListMutex() { return listMutex_; }
    // Caller holds ListMutex(): moves the front of `waiting` to the pool.
    bool DropOldest();

private:
    std::atomic<uint32_t> capacity_{0};
    std::timed_mutex listMutex_;
    std::timed_mutex poolMutex_;
    uint32_t bufferSize_ = 0;
    std::deque<MediaBufferPtr> waiting_;
    std::deque<MediaBufferPtr> pool_;
};
