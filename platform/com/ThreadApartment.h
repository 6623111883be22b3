#pragma once

#include "platform/com/Apartment.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

// An apartment on a plain thread of its own, started by the constructor.
class ThreadApartment final : public Apartment {
public:
    ThreadApartment();
    // Shuts down and joins.
    ~ThreadApartment() override;
    ThreadApartment(const ThreadApartment&) = delete;
    ThreadApartment& operator=(const ThreadApartment&) = delete;

    bool Call(const std::function<void()>& fn, std::chrono::milliseconds timeout) override;
    bool IsCurrentThread() const override;
    // Lets the call in progress finish, refuses queued and later calls (they return
    // false) and joins the thread. Not to be called on the apartment's own thread.
    void Shutdown();
    // Calls queued behind the one running: lets a caller see that another waits its turn.
    size_t Waiting() const;

private:
    struct Task;
    void Run(std::stop_token stop);

    mutable std::mutex mutex_;
    std::condition_variable_any wake_; // work queued or stop requested
    std::condition_variable done_;     // a task changed state
    std::deque<std::shared_ptr<Task>> queue_;
    bool shutdown_ = false;
    std::jthread thread_;
};
