#pragma once

// What the tray controller asks of the screen-portion frame. UI thread only. Destroying it
// closes the frame.
class ISelectorFrame {
public:
    virtual ~ISelectorFrame() = default;
    // A renderer streams (false) or none does (true); the frame shows its stream mark.
    virtual void SetIdle(bool idle) = 0;
    // Takes `aspectratio` from the settings and re-applies its size rule.
    virtual void ApplyAspect() = 0;
    virtual void SetVideoMode(bool videoMode) = 0;
};
