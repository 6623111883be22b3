/*
 * Runs calls on one dedicated thread. Call queues a Task that points at the caller's function,
 * then blocks until Run has finished it or the timeout passes. Shutdown drops queued tasks and
 * joins the thread. Every task state change happens under mutex_: wake_ rouses Run, and done_
 * rouses waiting callers. Tasks are shared, so a dropped one can outlive its caller until Run pops
 * it.
 */
#include "platform/com/ThreadApartment.h"

#include "platform/DebugOutput.h"
#include "platform/sync/ThreadEntry.h"

// Run moves a task from Queued to Running to Done. A timed-out caller or Shutdown moves it from
// Queued to Dropped, and Run skips anything not Queued.
enum class TaskState { Queued, Running, Done, Dropped };

struct ThreadApartment::Task {
    const std::function<void()>* fn; // the caller's; valid while the caller waits
    TaskState state = TaskState::Queued;
};

// thread_ is declared last, so it starts only after the mutex, condition variables and queue
// exist.
ThreadApartment::ThreadApartment()
    : thread_([this](std::stop_token stop) { RunThread("ov-apartment", [&] { Run(stop); }); }) {}

ThreadApartment::~ThreadApartment() {
    Shutdown();
}

bool ThreadApartment::IsCurrentThread() const {
    return std::this_thread::get_id() == thread_.get_id();
}

bool ThreadApartment::Call(const std::function<void()>& fn, std::chrono::milliseconds timeout) {
    // A call from the apartment's own thread runs directly, since queuing it would leave the
    // thread waiting on itself.
    if (IsCurrentThread()) {
        try {
            fn();
        } catch (...) {
            DebugOutput("Apartment call threw\n");
        }
        return true;
    }
    auto task = std::make_shared<Task>();
    task->fn = &fn;
    std::unique_lock lock(mutex_);
    if (shutdown_) {
        return false;
    }
    queue_.push_back(task);
    wake_.notify_one();
    // The timeout bounds only the wait to be taken up, not the run itself.
    done_.wait_for(lock, timeout, [&] { return task->state != TaskState::Queued; });
    if (task->state == TaskState::Queued) {
        // Not taken up in time: it must never run now that the caller goes away.
        task->state = TaskState::Dropped;
        return false;
    }
    // A started call may use the caller's stack, so it is waited for to the end.
    done_.wait(lock, [&] { return task->state != TaskState::Running; });
    // If Shutdown dropped the task while the caller waited, the state is Dropped and the result is
    // false. A started task always ends Done.
    return task->state == TaskState::Done;
}

void ThreadApartment::Shutdown() {
    {
        std::lock_guard lock(mutex_);
        shutdown_ = true;
        for (auto& task : queue_) {
            if (task->state == TaskState::Queued) {
                task->state = TaskState::Dropped;
            }
        }
        queue_.clear();
    }
    done_.notify_all();
    // request_stop also wakes Run, because wake_ waits with the stop token.
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

size_t ThreadApartment::Waiting() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    // Dropped tasks can linger in the queue until Run pops them, so only Queued ones count.
    for (const auto& task : queue_) {
        n += task->state == TaskState::Queued;
    }
    return n;
}

void ThreadApartment::Run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (true) {
        // Run exits only when a stop is requested and the queue is empty, so tasks already queued
        // are taken first.
        wake_.wait(lock, stop, [&] { return !queue_.empty(); });
        if (stop.stop_requested() && queue_.empty()) {
            return;
        }
        std::shared_ptr<Task> task = std::move(queue_.front());
        queue_.pop_front();
        if (task->state != TaskState::Queued) {
            continue;
        }
        task->state = TaskState::Running;
        // Unlocked during the call so other callers can queue and Waiting can read.
        lock.unlock();
        try {
            (*task->fn)();
        } catch (...) {
            DebugOutput("Apartment call threw\n");
        }
        lock.lock();
        task->state = TaskState::Done;
        // All waiters wake, and each one checks its own task's state.
        done_.notify_all();
    }
}
