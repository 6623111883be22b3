#include "tray/QtApartment.h"

#include "platform/DebugOutput.h"

#include <QCoreApplication>
#include <QThread>

enum class TaskState { Queued, Running, Done, Dropped };

struct QtApartment::Task {
    const std::function<void()>* fn; // the caller's; valid while the caller waits
    TaskState state = TaskState::Queued;
};

QtApartment::QtApartment() : state_(std::make_shared<State>()) {}

QtApartment::~QtApartment() {
    Shutdown();
}

bool QtApartment::IsCurrentThread() const {
    return QThread::currentThread() == thread();
}

bool QtApartment::Call(const std::function<void()>& fn, std::chrono::milliseconds timeout) {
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
    std::shared_ptr<State> state = state_;
    {
        std::lock_guard lock(state->mutex);
        if (state->shutdown) {
            return false;
        }
    }
    // Runs on the UI thread; dropped with this object if it never gets there.
    QMetaObject::invokeMethod(
        this,
        [task, state] {
            {
                std::lock_guard lock(state->mutex);
                if (task->state != TaskState::Queued) {
                    return; // the caller gave up, or the apartment shut down
                }
                task->state = TaskState::Running;
            }
            try {
                (*task->fn)();
            } catch (...) {
                DebugOutput("Apartment call threw\n");
            }
            {
                std::lock_guard lock(state->mutex);
                task->state = TaskState::Done;
            }
            state->done.notify_all();
        },
        Qt::QueuedConnection);

    std::unique_lock lock(state->mutex);
    state->done.wait_for(lock, timeout,
                         [&] { return task->state != TaskState::Queued || state->shutdown; });
    if (task->state == TaskState::Queued) {
        // Not taken up in time (or shut down): it must never run now that the caller goes.
        task->state = TaskState::Dropped;
        return false;
    }
    // A started call may use the caller's stack, so it is waited for to the end.
    state->done.wait(lock, [&] { return task->state != TaskState::Running; });
    return task->state == TaskState::Done;
}

void QtApartment::Shutdown() {
    {
        std::lock_guard lock(state_->mutex);
        state_->shutdown = true;
    }
    state_->done.notify_all();
}
