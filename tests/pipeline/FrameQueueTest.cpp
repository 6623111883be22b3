/*
 * Exercises FrameQueue's pool of reusable buffers and its waiting list, plus the pass-through
 * CEmptyCodec. A buffer's life in these tests runs GetFree from the pool, Push onto the waiting
 * list, Pop in arrival order and ReturnFree back to the pool, with DropOldest and Flush as the
 * other ways back. Each test builds its own queue, so no state is shared between them except the
 * debug capture that DebugLog installs and removes. The lock test holds ListMutex on a second
 * thread and reads the queue's "Possible Deadlock" reports through DebugLog.
 */
#include "pipeline/FrameQueue.h"
#include "media/CVideoCodec.h"
#include "platform/DebugOutput.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Collects the diagnostics written while it lives.
class DebugLog {
public:
    // Each captured text is appended under mutex_, so Count can read while another thread is still
    // writing diagnostics.
    DebugLog() {
        SetDebugCapture([this](const std::string& text) {
            std::lock_guard lock(mutex_);
            texts_.push_back(text);
        });
    }
    // Installing an empty function ends the capture; the lambda holds `this`, so leaving it
    // installed would call into a destroyed object.
    ~DebugLog() { SetDebugCapture({}); }
    // Texts are matched whole, so the expected string must include the trailing newline the queue
    // writes.
    int Count(const std::string& text) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(texts_.begin(), texts_.end(), text));
    }

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

} // namespace

// Nothing is waiting after Allocate: every buffer it made sits in the pool.
TEST(FrameQueue, AllocateFillsThePoolWithBuffersOfTheSize) {
    FrameQueue q;
    q.Allocate(3, 1000);
    EXPECT_EQ(q.Capacity(), 3u);
    EXPECT_EQ(q.BufferSize(), 1000u);
    EXPECT_EQ(q.PoolCount(), 3u);
    EXPECT_EQ(q.WaitingCount(), 0u);
}

// Capacity and BufferSize are recorded even when a zero count or size means no buffer is made.
TEST(FrameQueue, AllocateWithZeroCountOrSizeMakesNoBuffers) {
    struct Case {
        uint32_t count, size;
    };
    for (const Case c : {Case{0, 1000}, Case{5, 0}, Case{0, 0}}) {
        FrameQueue q;
        q.Allocate(c.count, c.size);
        EXPECT_EQ(q.Capacity(), c.count);
        EXPECT_EQ(q.BufferSize(), c.size);
        EXPECT_EQ(q.PoolCount(), 0u);
    }
}

TEST(FrameQueue, EmptyPoolGrowsByOneBufferOfTheSize) {
    FrameQueue q;
    q.Allocate(1, 64);
    MediaBufferPtr a = q.GetFree();
    MediaBufferPtr b = q.GetFree(); // pool was empty: a new one
    ASSERT_TRUE(a && b);
    // The extra buffer gets the size recorded by Allocate and starts with no data.
    EXPECT_EQ(b->capacity, 64u);
    EXPECT_EQ(b->length, 0u);
    q.ReturnFree(a);
    q.ReturnFree(b);
    EXPECT_EQ(q.PoolCount(), 2u); // one more than Allocate made
}

TEST(FrameQueue, PoolsRecycleTheirBuffers) {
    FrameQueue q;
    q.Allocate(2, 256);
    std::set<const uint8_t*> made;
    {
        MediaBufferPtr a = q.GetFree();
        MediaBufferPtr b = q.GetFree();
        // The data pointers identify the two buffers Allocate made, so any later buffer with
        // another pointer would be a fresh allocation.
        made = {a->data.get(), b->data.get()};
        q.ReturnFree(a);
        q.ReturnFree(b);
    }
    // Many rounds through push, pop and return never allocate a third buffer.
    for (int round = 0; round < 50; ++round) {
        MediaBufferPtr b = q.GetFree();
        ASSERT_EQ(made.count(b->data.get()), 1u);
        b->length = 100; // dirty it: GetFree must hand it out empty again
        // Push succeeds here because the queue is below capacity and its lock is free.
        ASSERT_TRUE(q.Push(b));
        MediaBufferPtr popped = q.Pop();
        q.ReturnFree(popped);
    }
    EXPECT_EQ(made.size(), 2u);
    EXPECT_EQ(q.PoolCount(), 2u);
    // The buffer dirtied in the last round comes back with length reset to 0.
    EXPECT_EQ(q.GetFree()->length, 0u);
}

TEST(FrameQueue, TheLastReturnedBufferIsHandedOutFirst) {
    // A stream with one frame in flight keeps reusing one buffer of a large pool, so the
    // untouched rest costs no memory.
    FrameQueue q;
    q.Allocate(30, 1 << 20);
    MediaBufferPtr first = q.GetFree();
    const uint8_t* used = first->data.get();
    q.ReturnFree(first);
    for (int i = 0; i < 100; ++i) {
        MediaBufferPtr b = q.GetFree();
        // The pool hands out last in, first out: the one buffer just returned is always the next
        // one given out, never any of the other 29.
        ASSERT_EQ(b->data.get(), used);
        ASSERT_TRUE(q.Push(b));
        MediaBufferPtr popped = q.Pop();
        q.ReturnFree(popped);
    }
}

TEST(FrameQueue, PopsInArrivalOrderAndReportsEmpty) {
    FrameQueue q;
    q.Allocate(4, 16);
    for (uint32_t t = 1; t <= 3; ++t) {
        MediaBufferPtr b = q.GetFree();
        // The time field tags each buffer so the pop order can be checked.
        b->time = t;
        ASSERT_TRUE(q.Push(b));
        EXPECT_EQ(b, nullptr); // the queue took it
    }
    for (uint32_t t = 1; t <= 3; ++t) {
        MediaBufferPtr b = q.Pop();
        ASSERT_TRUE(b);
        EXPECT_EQ(b->time, t);
        q.ReturnFree(b);
    }
    // Popping an empty queue returns null instead of waiting.
    EXPECT_EQ(q.Pop(), nullptr);
}

TEST(FrameQueue, PushIgnoresCapacityOnlyIsFullReportsIt) {
    FrameQueue q;
    q.Allocate(2, 16);
    EXPECT_FALSE(q.IsFull());
    for (int i = 0; i < 3; ++i) {
        MediaBufferPtr b = q.GetFree();
        EXPECT_TRUE(q.Push(b));
        // With capacity 2, IsFull is false after the first push (1 waiting) and true after the
        // second (2) and third (3), though the third push still succeeds.
        EXPECT_EQ(q.IsFull(), i >= 1);
    }
    EXPECT_EQ(q.WaitingCount(), 3u);
}

TEST(FrameQueue, ReturnFreeWithNoBufferDoesNothing) {
    FrameQueue q;
    q.Allocate(1, 16);
    MediaBufferPtr none;
    // Both an empty pointer variable and a null literal are accepted and leave the pool unchanged.
    q.ReturnFree(none);
    q.ReturnFree(nullptr);
    EXPECT_EQ(q.PoolCount(), 1u);
}

TEST(FrameQueue, DropOldestMovesTheOldestWaitingBufferToThePool) {
    FrameQueue q;
    q.Allocate(3, 16);
    for (uint32_t t = 1; t <= 3; ++t) {
        MediaBufferPtr b = q.GetFree();
        b->time = t;
        q.Push(b);
    }
    {
        // The test takes ListMutex itself before DropOldest, so DropOldest is called with the list
        // lock already held.
        std::lock_guard lock(q.ListMutex());
        EXPECT_TRUE(q.DropOldest());
    }
    // All three buffers were waiting, so the pool holds only the one just dropped.
    EXPECT_EQ(q.PoolCount(), 1u);
    EXPECT_EQ(q.Pop()->time, 2u);
    EXPECT_EQ(q.GetFree()->time, 1u); // the dropped one is the next free buffer
}

TEST(FrameQueue, FlushReturnsWaitingBuffersAndFreeAllEmptiesThePool) {
    FrameQueue q;
    q.Allocate(3, 16);
    for (int i = 0; i < 2; ++i) {
        MediaBufferPtr b = q.GetFree();
        q.Push(b);
    }
    // Flush(false) moves the 2 waiting buffers back beside the 1 left in the pool, giving 3.
    q.Flush(false);
    EXPECT_EQ(q.WaitingCount(), 0u);
    EXPECT_EQ(q.PoolCount(), 3u);
    // Flush(true) also frees the pooled buffers, leaving the pool empty.
    q.Flush(true);
    EXPECT_EQ(q.PoolCount(), 0u);
}

TEST(FrameQueue, NewCapacityKeepsTheBuffersAlreadyMade) {
    FrameQueue q;
    q.Allocate(2, 128);
    // SetCapacity changes only the limit that IsFull reports; no buffers are made or resized.
    q.SetCapacity(10);
    EXPECT_EQ(q.Capacity(), 10u);
    EXPECT_EQ(q.PoolCount(), 2u);
    EXPECT_EQ(q.GetFree()->capacity, 128u);
}

// A lock held elsewhere for longer than the bound: the operation reports "Possible
// Deadlock", gives up, and leaves the queue and the caller's buffer intact.
TEST(FrameQueue, HeldLockReportsPossibleDeadlockAndTouchesNothing) {
    DebugLog log;
    FrameQueue q;
    q.Allocate(2, 16);
    MediaBufferPtr mine = q.GetFree();

    // `locked` makes sure the holder owns the lock before Push and Pop run; `release` keeps it
    // held until both have given up.
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder([&] {
        std::lock_guard list(q.ListMutex());
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    // Push fails and leaves `mine` set, so the caller keeps ownership and can retry.
    EXPECT_FALSE(q.Push(mine));
    EXPECT_NE(mine, nullptr); // still the caller's
    EXPECT_EQ(q.Pop(), nullptr);
    release.set_value();
    holder.join();

    // One report each from the failed Push and the failed Pop.
    EXPECT_EQ(log.Count("Possible Deadlock\n"), 2);
    // Once the holder has released the lock, the same buffer pushes normally.
    EXPECT_TRUE(q.Push(mine));
    EXPECT_EQ(q.WaitingCount(), 1u);
}

TEST(CEmptyCodec, PassesBytesAndTimeThrough) {
    CEmptyCodec codec;
    MediaBufferPtr in = MediaBuffer::Create(8);
    MediaBufferPtr out = MediaBuffer::Create(8);
    for (uint8_t i = 0; i < 8; ++i) {
        in->data[i] = i;
    }
    in->length = 8;
    // A time near the top of the 32-bit range shows it is copied whole.
    in->time = 0xFFFFFFF0u;
    EXPECT_TRUE(codec.EncodeFrame(*in, *out));
    EXPECT_EQ(out->length, 8u);
    EXPECT_EQ(out->time, 0xFFFFFFF0u);
    EXPECT_EQ(out->data[7], 7);
}
