#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

// A GLib main context run by a thread of its own with the given name (at most 15
// characters). The context is the thread's default while it runs, so every GLib, GSSDP,
// GUPnP and libsoup object created by a job posted here attaches its sources to it.
// The destructor quits the loop and joins; jobs still queued then are dropped unrun.
class GlibThread {
public:
    explicit GlibThread(const char* name);
    ~GlibThread();
    GlibThread(const GlibThread&) = delete;
    GlibThread& operator=(const GlibThread&) = delete;

    // Queues `fn` to run on the thread; it never runs inline, even when posted from the
    // thread itself. Safe from any thread.
    void Post(std::function<void()> fn);
    // Runs `fn` on the thread and waits for it; inline when called on the thread itself.
    // False when it did not start within `timeout` (it is then dropped unrun). A job that
    // has started runs to its end before Run returns, so it may use the caller's stack.
    bool Run(const std::function<void()>& fn, std::chrono::milliseconds timeout);
    bool IsCurrentThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void Body(const char* name);
    static int Drain(void* self); // a GSourceFunc

    GMainContext* context_;
    GMainLoop* loop_;
    // Jobs travel through this queue, under our own lock, and a GLib idle source only
    // wakes the thread: the hand-over stays visible to the race detector, which cannot see
    // GLib's own locks.
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    bool wakePending_ = false;
    std::thread thread_;
};
