#pragma once

// A settings change listener. OnConfigChanged runs on the thread that called
// NotifyChanged (the UI thread, or an HTTP connection's thread through the rate rule),
// with no lock of the settings held; the listener re-reads what it needs from GetConfig().
//
// A listener must not block: it notes the change (a flag, a queued message) and returns.
// It may add or remove listeners, itself included, but never waits for another thread;
// a RemoveListener elsewhere waits for its call to end.
class IConfigEvents {
public:
    virtual ~IConfigEvents() = default;
    virtual void OnConfigChanged() = 0;
};
