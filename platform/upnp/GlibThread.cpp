#include "platform/upnp/GlibThread.h"

#include "platform/DebugOutput.h"
#include "platform/sync/ThreadEntry.h"

#include <glib.h>

#include <condition_variable>
#include <mutex>

namespace {

// A Run job's state, shared by the waiter and the job: whichever comes second decides.
struct RunState {
    std::mutex mutex;
    std::condition_variable cv;
    bool cancelled = false; // the waiter gave up before the job started
    bool started = false;
    bool done = false;
};

} // namespace

GlibThread::GlibThread(const char* name)
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    // Jobs posted before the loop spins wait in the context's queue.
    thread_ = std::thread([this, name] { Body(name); });
}

GlibThread::~GlibThread() {
    Post([this] { g_main_loop_quit(loop_); });
    if (thread_.joinable()) {
        thread_.join();
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    // Jobs still queued are dropped unrun with `jobs_`.
}

void GlibThread::Body(const char* name) {
    SetCurrentThreadName(name);
    try {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        // Lets sources that finish asynchronously (cancelled I/O) release what they hold.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    } catch (...) {
        DebugOutput("UPnP host: the GLib thread failed with an exception\n");
    }
}

void GlibThread::Post(std::function<void()> fn) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(fn));
        wake = !wakePending_;
        wakePending_ = true;
    }
    if (wake) {
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, &GlibThread::Drain, this, nullptr);
        g_source_attach(source, context_);
        g_source_unref(source);
    }
}

int GlibThread::Drain(void* self) {
    auto* thread = static_cast<GlibThread*>(self);
    std::deque<std::function<void()>> jobs;
    {
        std::lock_guard lock(thread->mutex_);
        jobs.swap(thread->jobs_);
        thread->wakePending_ = false; // a job posted from here on wakes the thread again
    }
    for (std::function<void()>& job : jobs) {
        try {
            job();
        } catch (...) {
            DebugOutput("UPnP host: a job on the GLib thread failed with an exception\n");
        }
    }
    return G_SOURCE_REMOVE;
}

bool GlibThread::Run(const std::function<void()>& fn, std::chrono::milliseconds timeout) {
    if (IsCurrentThread()) {
        fn();
        return true;
    }
    auto state = std::make_shared<RunState>();
    Post([state, &fn] {
        {
            std::lock_guard lock(state->mutex);
            if (state->cancelled) {
                return; // the waiter is gone, and `fn` with it
            }
            state->started = true;
            state->cv.notify_all();
        }
        try {
            fn();
        } catch (...) {
            DebugOutput("UPnP host: a job on the GLib thread failed with an exception\n");
        }
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->cv.notify_all();
    });
    std::unique_lock lock(state->mutex);
    if (!state->cv.wait_for(lock, timeout, [&] { return state->started; })) {
        state->cancelled = true;
        return false;
    }
    state->cv.wait(lock, [&] { return state->done; });
    return true;
}
