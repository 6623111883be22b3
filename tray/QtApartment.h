#pragma once

#include "platform/com/Apartment.h"

#include <QObject>

#include <condition_variable>
#include <memory>
#include <mutex>

// The device objects' apartment on the Qt UI thread: calls from other threads (the UPnP
// host's) are queued into the UI thread's event loop and waited for, as the platform's
// single-threaded apartment marshals them through the message loop. Create it on the UI
// thread; destroy or Shutdown it there too.
class QtApartment final : public QObject, public Apartment {
    Q_OBJECT
public:
    QtApartment();
    ~QtApartment() override;

    bool Call(const std::function<void()>& fn, std::chrono::milliseconds timeout) override;
    bool IsCurrentThread() const override;
    // Refuses queued and later calls (they return false); a call in progress ends normally.
    void Shutdown();

private:
    struct Task;
    struct State {
        std::mutex mutex;
        std::condition_variable done; // a task changed state
        bool shutdown = false;
    };
    std::shared_ptr<State> state_;
};
