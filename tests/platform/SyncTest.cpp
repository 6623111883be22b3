/*
 * Checks the synchronisation helpers: Event in auto and manual reset, a Semaphore with a maximum
 * count, PeriodicTimer signalling an Event each period, and TimeGetTime as a millisecond clock. It
 * also checks RunThread, which names the calling thread, runs a body and turns any exception into
 * a failure callback plus one debug line. The timed checks allow some slack for scheduling.
 */
#include "platform/DebugOutput.h"
#include "platform/sync/Event.h"
#include "platform/sync/PeriodicTimer.h"
#include "platform/sync/Semaphore.h"
#include "platform/sync/ThreadEntry.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

TEST(Event, AutoResetReleasesOneWaiterAndClears) {
    Event e(Event::Reset::Auto);
    // A timeout of 0 only polls the current state.
    EXPECT_FALSE(e.Wait(0));
    e.Set();
    EXPECT_TRUE(e.Wait(0));
    EXPECT_FALSE(e.Wait(0));  // cleared by the wait
    EXPECT_FALSE(e.Wait(20)); // timed wait runs out
}

TEST(Event, ManualResetReleasesEveryoneUntilReset) {
    Event e(Event::Reset::Manual);
    std::atomic<int> released{0};
    {
        // The jthreads join when this block ends, so all three waits finish before the count is
        // checked. A manual event stays set, so a waiter that starts after Set also passes.
        std::vector<std::jthread> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.emplace_back([&] {
                if (e.Wait(5000)) {
                    ++released;
                }
            });
        }
        e.Set();
    }
    EXPECT_EQ(released, 3);
    // Releasing the waiters did not clear it.
    EXPECT_TRUE(e.Wait(0));
    e.ResetEvent();
    EXPECT_FALSE(e.Wait(0));
}

TEST(Semaphore, ReleasePastMaximumFails) {
    // Starts at 1, with a maximum of 2.
    Semaphore s(1, 2);
    EXPECT_TRUE(s.Release());
    EXPECT_FALSE(s.Release()); // would be 3 of at most 2
    EXPECT_EQ(s.Count(), 2u);
    // A release that would overshoot is refused as a whole: 2 + 5 exceeds 2, so the count stays 2.
    EXPECT_FALSE(s.Release(5));
    EXPECT_TRUE(s.Acquire(0));
    EXPECT_TRUE(s.Acquire(0));
    // Both units are taken, so this wait runs out.
    EXPECT_FALSE(s.Acquire(10));
}

TEST(PeriodicTimer, SetsTheEventEachPeriodAndNeverAfterKill) {
    Event tick(Event::Reset::Auto);
    PeriodicTimer timer;
    // A period of 0 is refused.
    EXPECT_FALSE(timer.Start(0, tick));
    ASSERT_TRUE(timer.Start(10, tick));
    const uint32_t begin = TimeGetTime();
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(tick.Wait(2000)) << "tick " << i;
    }
    // Ten periods take at least about 100 ms: the timer does not fire early.
    EXPECT_GE(TimeGetTime() - begin, 90u);
    timer.Kill();
    EXPECT_FALSE(timer.IsRunning());
    // Clears a tick that fired before Kill returned, so the wait below could only see a tick from
    // after it.
    tick.ResetEvent();
    EXPECT_FALSE(tick.Wait(50)); // a synchronous kill: nothing fires afterwards
}

TEST(PeriodicTimer, TimeGetTimeIsMonotonicMilliseconds) {
    const uint32_t a = TimeGetTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint32_t b = TimeGetTime();
    // Unsigned subtraction stays correct across a wrap of the 32-bit counter, and 19 allows for
    // rounding.
    EXPECT_GE(b - a, 19u);
    EXPECT_LT(b - a, 5000u);
}

TEST(RunThread, NamesTheThreadAndKeepsEveryExceptionInside) {
    std::mutex mutex;
    std::vector<std::string> lines;
    // Failure lines come from the worker threads, so the vector is guarded.
    SetDebugCapture([&](const std::string& text) {
        std::lock_guard lock(mutex);
        lines.push_back(text);
    });
    struct Row {
        const char* name;
        std::function<void()> body;
        bool fails;
    };
    const Row rows[] = {
        {"ov-fine", [] {}, false},
        {"ov-bad-alloc", [] { throw std::bad_alloc(); }, true},
        {"ov-runtime", [] { throw std::runtime_error("no capture"); }, true},
        {"ov-int", [] { throw 7; }, true},
        // Longer than the kernel keeps: cut to 15 bytes, not refused.
        {"ov-a-very-long-thread-name", [] {}, false},
    };
    for (const Row& row : rows) {
        std::string seenName;
        bool failed = false;
        // Each row runs on a fresh thread that is joined at once, so the rows and their debug
        // lines come in order.
        std::thread([&] {
            RunThread(
                row.name,
                [&] {
                    seenName = CurrentThreadName();
                    row.body();
                },
                [&] { failed = true; });
        }).join();
        // The name is read back inside the thread: the 26-byte name becomes its first 15 bytes.
        EXPECT_EQ(seenName, std::string(row.name).substr(0, 15));
        EXPECT_EQ(failed, row.fails) << row.name;
    }
    SetDebugCapture({});
    // One line per failure, naming the thread.
    ASSERT_EQ(lines.size(), 3u);
    // The bad_alloc line names its thread and the runtime_error line carries its message; the int
    // throw is only counted.
    EXPECT_NE(lines[0].find("ov-bad-alloc"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("no capture"), std::string::npos) << lines[1];
}
