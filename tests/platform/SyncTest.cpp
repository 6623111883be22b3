#include "platform/sync/Event.h"
#include "platform/sync/PeriodicTimer.h"
#include "platform/sync/Semaphore.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

TEST(Event, AutoResetReleasesOneWaiterAndClears) {
    Event e(Event::Reset::Auto);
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
    EXPECT_TRUE(e.Wait(0));
    e.ResetEvent();
    EXPECT_FALSE(e.Wait(0));
}

TEST(Semaphore, ReleasePastMaximumFails) {
    Semaphore s(1, 2);
    EXPECT_TRUE(s.Release());
    EXPECT_FALSE(s.Release()); // would be 3 of at most 2
    EXPECT_EQ(s.Count(), 2u);
    EXPECT_FALSE(s.Release(5));
    EXPECT_TRUE(s.Acquire(0));
    EXPECT_TRUE(s.Acquire(0));
    EXPECT_FALSE(s.Acquire(10));
}

TEST(PeriodicTimer, SetsTheEventEachPeriodAndNeverAfterKill) {
    Event tick(Event::Reset::Auto);
    PeriodicTimer timer;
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
    tick.ResetEvent();
    EXPECT_FALSE(tick.Wait(50)); // a synchronous kill: nothing fires afterwards
}

TEST(PeriodicTimer, TimeGetTimeIsMonotonicMilliseconds) {
    const uint32_t a = TimeGetTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint32_t b = TimeGetTime();
    EXPECT_GE(b - a, 19u);
    EXPECT_LT(b - a, 5000u);
}
