/*
 * Runs pushed jobs one at a time, in arrival order, on a named thread of its own. Push appends
 * under the mutex and wakes the thread; Run pops one job and runs it outside the lock, so Push
 * never waits for a running job.
 */
#include "platform/upnp/CallQueue.h"

#include "platform/DebugOutput.h"
#include "platform/sync/ThreadEntry.h"


CallQueue::CallQueue(const char* name, size_t capacity) : capacity_(capacity) {
    thread_ = std::jthread([this, name](std::stop_token stop) { Run(stop, name); });
}

CallQueue::~CallQueue() {
    thread_.request_stop();
    wake_.notify_all();
    thread_.join();
}

bool CallQueue::Push(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        // Refused once stopping, so a job pushed during destruction is dropped.
        if (jobs_.size() >= capacity_ || thread_.get_stop_token().stop_requested()) {
            return false;
        }
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void CallQueue::Run(std::stop_token stop, const char* name) {
    SetCurrentThreadName(name);
    while (!stop.stop_requested()) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            // wait returns false when stop is requested, leaving queued jobs unrun.
            if (!wake_.wait(lock, stop, [&] { return !jobs_.empty(); })) {
                break;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            // Caught so one failing job does not end the thread.
            job();
        } catch (...) {
            DebugOutput("UPnP host: a queued call failed with an exception\n");
        }
    }
}
