/*
 * Answers "which accessible element lies under this point" by handing each request to one worker
 * thread that owns the AT-SPI connection, while the caller waits for the answer with a time bound.
 * Caller and worker share a mutex-guarded slot holding the newest request, plus the latest answer
 * tagged with its request id. A caller that times out simply leaves its answer to be overwritten.
 * The worker walks from the desktop to the applications with the wanted process id, then to the
 * windows containing the point, then to the deepest child at the point, and returns that element's
 * screen extents.
 */
#include "platform/atspi/AccessibleLocator.h"

#include "platform/DebugOutput.h"

#include <atspi/atspi.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>

namespace {

// Each D-Bus call to an application gives up after this long, so a hung application
// holds the lookup thread (and with it the program's end) only briefly.
constexpr int kCallTimeoutMs = 800;
// Descent through nested elements stops here even if an application keeps answering.
constexpr int kMaxDepth = 64;

// GPtr holds the reference each AT-SPI getter here returns and releases it with g_object_unref
// when it goes out of scope.
struct GObjectUnref {
    void operator()(void* p) const { g_object_unref(p); }
};
template <typename T> using GPtr = std::unique_ptr<T, GObjectUnref>;

// One call's error slot: the error, if any, is freed when the slot goes.
class ErrorSlot {
public:
    ~ErrorSlot() {
        if (error_ != nullptr) {
            g_error_free(error_);
        }
    }
    // Overloading & lets `&error` be passed straight to the GError** parameters; the slot starts
    // out null, as GLib expects.
    GError** operator&() { return &error_; }
    bool Failed() const { return error_ != nullptr; }

private:
    GError* error_ = nullptr;
};

std::optional<Rect> Extents(AtspiAccessible* object) {
    GPtr<AtspiComponent> component(atspi_accessible_get_component_iface(object));
    if (!component) {
        return std::nullopt;
    }
    ErrorSlot error;
    std::unique_ptr<AtspiRect, decltype(&g_free)> r(
        atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, &error), &g_free);
    // A zero or negative size counts as no element; otherwise width and height become corners, so
    // x=10 with width=30 gives a right edge of 40.
    if (error.Failed() || !r || r->width <= 0 || r->height <= 0) {
        return std::nullopt;
    }
    return Rect{r->x, r->y, r->x + r->width, r->y + r->height};
}

bool ContainsPoint(AtspiAccessible* object, int x, int y) {
    GPtr<AtspiComponent> component(atspi_accessible_get_component_iface(object));
    if (!component) {
        return false;
    }
    ErrorSlot error;
    // A true result with an error set still counts as not containing the point.
    return atspi_component_contains(component.get(), x, y, ATSPI_COORD_TYPE_SCREEN, &error) &&
           !error.Failed();
}

// The deepest object under (x, y) below `top`; null when nothing lies deeper than `top`.
GPtr<AtspiAccessible> Deepest(AtspiAccessible* top, int x, int y, std::stop_token stop) {
    // Deepest takes its own reference on `top` because `current` is released on each reassignment,
    // while the caller keeps its own reference to `top`.
    GPtr<AtspiAccessible> current(ATSPI_ACCESSIBLE(g_object_ref(top)));
    bool descended = false;
    for (int depth = 0; depth < kMaxDepth && !stop.stop_requested(); ++depth) {
        GPtr<AtspiComponent> component(atspi_accessible_get_component_iface(current.get()));
        if (!component) {
            break;
        }
        ErrorSlot error;
        GPtr<AtspiAccessible> child(atspi_component_get_accessible_at_point(
            component.get(), x, y, ATSPI_COORD_TYPE_SCREEN, &error));
        // The walk stops on an error, on no child, or when an object reports itself at the point;
        // without that last check it would repeat until kMaxDepth.
        if (error.Failed() || !child || child.get() == current.get()) {
            break;
        }
        current = std::move(child);
        descended = true;
    }
    // When the window itself is the deepest object, the result is null, so Lookup tries the next
    // window instead of reporting the whole window.
    return descended ? std::move(current) : nullptr;
}

std::optional<Rect> Lookup(int pid, int x, int y, std::stop_token stop) {
    GPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) {
        return std::nullopt;
    }
    ErrorSlot countError;
    // A count of zero or less skips the loop entirely.
    const int apps = atspi_accessible_get_child_count(desktop.get(), &countError);
    for (int i = 0; i < apps && !stop.stop_requested(); ++i) {
        ErrorSlot error;
        GPtr<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
        if (!app) {
            continue;
        }
        ErrorSlot pidError;
        // A process id that does not match, including one from a failed query, skips the
        // application.
        if (static_cast<int>(atspi_accessible_get_process_id(app.get(), &pidError)) != pid) {
            continue;
        }
        ErrorSlot windowsError;
        const int windows = atspi_accessible_get_child_count(app.get(), &windowsError);
        for (int j = 0; j < windows && !stop.stop_requested(); ++j) {
            ErrorSlot windowError;
            GPtr<AtspiAccessible> window(
                atspi_accessible_get_child_at_index(app.get(), j, &windowError));
            if (!window || !ContainsPoint(window.get(), x, y)) {
                continue;
            }
            if (GPtr<AtspiAccessible> element = Deepest(window.get(), x, y, stop)) {
                // The first window that contains the point and has a deeper element decides the
                // result; its extents are returned even when they are nullopt, without trying
                // further windows.
                return Extents(element.get());
            }
        }
    }
    return std::nullopt;
}

class AtspiAccessibleLocator final : public IAccessibleLocator {
public:
    std::optional<Rect> ElementAt(int pid, int x, int y, std::chrono::milliseconds bound) override {
        // A non-positive pid is rejected before any thread is started.
        if (pid <= 0) {
            return std::nullopt;
        }
        std::unique_lock lock(mutex_);
        // The worker is started under the lock, so concurrent first calls start only one thread.
        if (!worker_.joinable()) {
            worker_ = std::jthread([this](std::stop_token stop) { Run(stop); });
        }
        // Each call gets a fresh id, and request_ holds only the newest request, so a request not
        // yet picked up by the worker is replaced.
        const uint64_t id = ++lastAsked_;
        request_ = Request{id, pid, x, y};
        wake_.notify_all();
        // A late answer is dropped: the next request carries a new id.
        if (!answered_.wait_for(lock, bound, [&] { return lastAnswered_ == id; })) {
            return std::nullopt;
        }
        // The answer is copied while the lock is still held, so the worker cannot overwrite it
        // mid-copy.
        return answer_;
    }

private:
    struct Request {
        uint64_t id = 0;
        int pid = 0;
        int x = 0;
        int y = 0;
    };

    void Run(std::stop_token stop) {
        pthread_setname_np(pthread_self(), "ov-atspi");
        try {
            const int init = atspi_init();
            // Both 0 and 1 count as ready; on any other result the worker still answers every
            // request with nullopt, so callers are not held for the full bound.
            const bool ready = init == 0 || init == 1;
            if (ready) {
                atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs);
            } else {
                DebugOutput("No accessibility bus\n");
            }
            std::unique_lock lock(mutex_);
            while (!stop.stop_requested()) {
                // With a stop token, the wait returns false once a stop is requested, which is how
                // the jthread's destructor ends this loop.
                if (!wake_.wait(lock, stop, [&] { return request_.has_value(); })) {
                    break;
                }
                const Request r = *request_;
                request_.reset();
                // The lock is dropped during the D-Bus lookup so ElementAt can post requests and
                // time out without blocking on it.
                lock.unlock();
                std::optional<Rect> found;
                if (ready) {
                    found = Lookup(r.pid, r.x, r.y, stop);
                }
                lock.lock();
                // The id and the answer are published together under the lock, so a waiter always
                // sees a matching pair.
                lastAnswered_ = r.id;
                answer_ = found;
                answered_.notify_all();
            }
            lock.unlock();
            if (ready) {
                // atspi_exit runs only after the loop has ended, on the same thread that called
                // atspi_init.
                atspi_exit();
            }
        } catch (...) {
            DebugOutput("Accessibility lookup failed\n");
        }
    }

    std::mutex mutex_;
    // condition_variable_any is used because the wait overload that takes a stop_token exists only
    // on it.
    std::condition_variable_any wake_;
    std::condition_variable answered_;
    std::optional<Request> request_;
    uint64_t lastAsked_ = 0;
    uint64_t lastAnswered_ = 0;
    std::optional<Rect> answer_;
    // Last: its destructor asks the thread to stop and joins it (a call in progress ends
    // within kCallTimeoutMs) before the fields the thread uses go.
    std::jthread worker_;
};

} // namespace

std::unique_ptr<IAccessibleLocator> CreateAtspiAccessibleLocator() {
    return std::make_unique<AtspiAccessibleLocator>();
}
