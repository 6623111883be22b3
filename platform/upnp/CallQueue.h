#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// A thread of its own (named `name`) that runs queued jobs one after another. The device
// host uses it to wait for the apartment on behalf of control requests, so that the GLib
// thread never waits for the apartment. At most `capacity` jobs wait; Push refuses more
// (the caller answers that request with a failure at once). The destructor lets the
// running job finish, drops the queued ones unrun and joins.
class CallQueue {
public:
    CallQueue(const char* name, size_t capacity);
    ~CallQueue();
    CallQueue(const CallQueue&) = delete;
    CallQueue& operator=(const CallQueue&) = delete;

    // False when the queue is full or stopping; `job` is then not kept.
    bool Push(std::function<void()> job);

private:
    void Run(std::stop_token stop, const char* name);

    const size_t capacity_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> jobs_;
    std::jthread thread_;
};
