/*
 * Gives a wrapping millisecond clock and a timer whose jthread sets an Event on absolute
 * deadlines; Kill requests a stop and joins, so Start and the destructor also wait for any earlier
 * thread to end.
 */
#include "platform/sync/PeriodicTimer.h"

#include "platform/sync/Event.h"
#include "platform/sync/ThreadEntry.h"

#include <condition_variable>
#include <mutex>
#include <time.h>

uint32_t TimeGetTime() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast keeps the low 32 bits, so the count wraps every 2^32 ms, about 49.7 days.
    uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

PeriodicTimer::~PeriodicTimer() {
    Kill();
}

bool PeriodicTimer::Start(uint32_t periodMs, Event& event) {
    Kill();
    if (periodMs == 0) {
        return false;
    }
    thread_ = std::jthread([periodMs, &event](std::stop_token stop) {
        RunThread("ov-timer", [&] { Tick(periodMs, event, stop); });
    });
    return true;
}

void PeriodicTimer::Tick(uint32_t periodMs, Event& event, std::stop_token stop) {
    using clock = std::chrono::steady_clock;
    std::mutex m;
    std::condition_variable_any cv;
    const auto period = std::chrono::milliseconds(periodMs);
    auto deadline = clock::now() + period;
    std::unique_lock lock(m);
    while (!stop.stop_requested()) {
        // Wakes early only when a stop is requested.
        if (cv.wait_until(lock, stop, deadline, [] { return false; })) {
            break;
        }
        // A stop request also ends the wait, so it is checked here before the event is set.
        if (stop.stop_requested()) {
            break;
        }
        event.Set();
        // Advancing the old deadline, not now, keeps the ticks on their grid: with period 10 a
        // deadline of 100 becomes 110 even after waking at 103.
        deadline += period;
        const auto now = clock::now();
        if (deadline < now) {
            // Skip the ticks we slept through instead of firing a burst.
            deadline = now + period;
        }
    }
}

void PeriodicTimer::Kill() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}
