#pragma once

#include "config/DeviceProfile.h"
#include "geometry/Rect.h"
#include "media/MediaBuffer.h"
#include "pipeline/CSharedCapture.h"
#include "platform/capture/CaptureBackend.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

class CConfig;

// Grabs the desktop, or the selected part of it, into one raw frame per call: the capture
// rectangle copied pixel for pixel into the middle of a frame with black side and top/bottom
// bars, the pointer drawn in, converted to I420 (BT.601 studio range). The picture comes from
// the process's shared capture for its size, which converts only what changed on the screen.
//
// Threads: Init runs on the owner's thread before the capture thread exists, later only on
// the capture thread; Capture only on the capture thread. Never both at once, so no lock.
class CVideoSource {
public:
    CVideoSource();
    // With an injected back end (tests, benchmarks), in a capture of its own; null means no
    // screen.
    explicit CVideoSource(std::unique_ptr<ICaptureBackend> backend);
    virtual ~CVideoSource();
    CVideoSource(const CVideoSource&) = delete;
    CVideoSource& operator=(const CVideoSource&) = delete;

    // Sizes the frame from R and the profile's bars. Without a screen the frames come out
    // black; false (and not ready) only for a frame larger than kMaxFrameSide.
    bool Init(const DeviceProfile& profile, const Rect& captureRect);
    // Fills `buffer` with one frame (Y, then U, then V, planes packed for width × height)
    // and sets its length to its capacity, its sequence and which blocks are the same as in
    // the frame before. A buffer too small for the frame, a source that is not ready, or
    // (Wayland) a screen with no picture to give yet gets length 0.
    void Capture(MediaBuffer& buffer);
    // Lets go of the shared capture; Init takes it again.
    void Release();
    // The capture period: sources sharing a capture within half of it share one update of
    // the picture. 0 (the default): every Capture looks at the screen anew.
    void SetPeriod(uint32_t ms) { periodMs_ = ms; }

    bool IsReady() const { return ready_ != 0; }
    uint32_t Width() const { return width_; }
    uint32_t Height() const { return height_; }

private:
    // Takes the screen size the capture saw into the settings when it changed (Wayland).
    void FollowScreenSize();

    CConfig* config_;
    uint16_t ready_ = 0;
    std::unique_ptr<ICaptureBackend> injected_; // handed to the private capture at Init
    bool private_ = false;
    std::shared_ptr<CSharedCapture> capture_;
    uint32_t width_ = 0;  // frame: R's width + 2 × sidebar
    uint32_t height_ = 0; // frame: R's height + 2 × topbar
    uint32_t sidebar_ = 0;
    uint32_t topbar_ = 0;
    int32_t sourceX_ = 0; // top-left of R on the screen
    int32_t sourceY_ = 0;
    uint32_t periodMs_ = 0;
    CSharedCapture::ReaderState readerState_; // what this source read last
    uint64_t sequence_ = 0;                   // frames captured
    bool wayland_ = false;                    // the screen comes from the desktop's portal
    int screenWidth_ = 0;                     // the screen size the capture reported last
    int screenHeight_ = 0;
};
