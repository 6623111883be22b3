/*
 * Keeps one process-wide notice listener behind a mutex. Reporting copies the listener under the
 * lock and calls the copy unlocked, so the listener can replace itself without deadlock.
 */
#include "platform/UserNotice.h"

#include <mutex>

namespace {

std::mutex& ListenerMutex() {
    static std::mutex m;
    return m;
}

UserNoticeListener& Listener() {
    static UserNoticeListener l;
    return l;
}

} // namespace

void SetUserNoticeListener(UserNoticeListener listener) {
    std::lock_guard lock(ListenerMutex());
    Listener() = std::move(listener);
}

void ReportUserNotice(const std::string& text) {
    UserNoticeListener listener;
    {
        std::lock_guard lock(ListenerMutex());
        listener = Listener();
    }
    if (listener) {
        listener(text);
    }
}
