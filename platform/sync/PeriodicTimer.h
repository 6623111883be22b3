#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

class Event;

// Milliseconds of a monotonic clock, wrapping at 2^32 (the multimedia timer's clock).
uint32_t TimeGetTime();

// Sets an Event once per period on its own thread, on absolute deadlines so that the
// period does not drift with scheduling delays; a late tick is not repeated to catch up.
// Kill (and the destructor) return only after the thread has ended, so the event is
// never touched after Kill: the synchronous kill the media manager relies on.
class PeriodicTimer {
public:
    PeriodicTimer() = default;
    ~PeriodicTimer();
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;

    // Starts setting `event` every `periodMs` (at least 1); the first time one period
    // from now. A running timer is killed first. False when periodMs is 0.
    bool Start(uint32_t periodMs, Event& event);
    void Kill();
    bool IsRunning() const { return thread_.joinable(); }

private:
    // The timer thread's body: sets `event` each period until a stop is requested.
    static void Tick(uint32_t periodMs, Event& event, std::stop_token stop);

    std::jthread thread_;
};
