#pragma once

// What the options sheet asks of the tray controller. Called on the UI thread.
class IOVPropertiesEvents {
public:
    virtual ~IOVPropertiesEvents() = default;
    virtual void ShowSelector(bool show, bool applyaspect, bool videomode) = 0;
    virtual void StartSharing() = 0;
    virtual void StopStreaming() = 0;
    virtual void ExitProgram() = 0;
    virtual bool IsStreaming() = 0;
    virtual bool IsSharing() = 0;
};
