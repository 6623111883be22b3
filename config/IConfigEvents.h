#pragma once

// A settings change listener. OnConfigChanged runs on the thread that called
// NotifyChanged; the listener re-reads what it needs from GetConfig().
class IConfigEvents {
public:
    virtual ~IConfigEvents() = default;
    virtual void OnConfigChanged() = 0;
};
