/*
 * Checks ThreadApartment, which runs each submitted function on its own single thread. Call waits
 * up to a timeout and returns whether the function ran. A call made from that thread runs at once,
 * and a call not started in time is dropped. After Shutdown every call fails, and an exception
 * thrown inside a call does not stop the thread.
 */
#include "platform/com/ThreadApartment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace std::chrono_literals;

TEST(ThreadApartment, RunsEveryCallOnItsOneThread) {
    ThreadApartment apartment;
    std::thread::id first, second;
    EXPECT_TRUE(apartment.Call([&] { first = std::this_thread::get_id(); }, 5s));
    EXPECT_TRUE(apartment.Call([&] { second = std::this_thread::get_id(); }, 5s));
    EXPECT_EQ(first, second);
    EXPECT_NE(first, std::this_thread::get_id());
    // The test thread is not the apartment thread.
    EXPECT_FALSE(apartment.IsCurrentThread());
}

TEST(ThreadApartment, NestedCallRunsAtOnce) {
    ThreadApartment apartment;
    bool inner = false;
    bool onApartment = false;
    EXPECT_TRUE(apartment.Call(
        [&] {
            onApartment = apartment.IsCurrentThread();
            // Waiting on itself would block, so a call from the apartment thread runs inline, and
            // a 0 ms timeout is enough.
            inner = apartment.Call([] {}, 0ms);
        },
        5s));
    EXPECT_TRUE(onApartment);
    EXPECT_TRUE(inner);
}

TEST(ThreadApartment, CallNotTakenUpInTimeFailsAndNeverRuns) {
    ThreadApartment apartment;
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::thread blocker([&] {
        apartment.Call(
            [&] {
                entered.set_value();
                released.wait();
            },
            5s);
    });
    // The apartment thread is now held inside the blocker's call.
    entered.get_future().wait();
    std::atomic<bool> ran{false};
    // The 20 ms run out while the thread is held, so Call fails.
    EXPECT_FALSE(apartment.Call([&] { ran = true; }, 20ms));
    release.set_value();
    blocker.join();
    // Anything queued after the dropped call runs, and the dropped one did not.
    EXPECT_TRUE(apartment.Call([] {}, 5s));
    EXPECT_FALSE(ran);
}

TEST(ThreadApartment, RefusesCallsAfterShutdown) {
    ThreadApartment apartment;
    apartment.Shutdown();
    bool ran = false;
    EXPECT_FALSE(apartment.Call([&] { ran = true; }, 1s));
    EXPECT_FALSE(ran);
}

TEST(ThreadApartment, SwallowsExceptionsOfACall) {
    ThreadApartment apartment;
    // The exception is caught on the apartment thread. Call still reports true, and the next call
    // runs.
    EXPECT_TRUE(apartment.Call([] { throw std::runtime_error("boom"); }, 5s));
    EXPECT_TRUE(apartment.Call([] {}, 5s));
}
