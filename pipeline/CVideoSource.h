#pragma once

#include "config/DeviceProfile.h"
#include "config/Rect.h"
#include "media/MediaBuffer.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

class CConfig;
class IScreenGrabber;
struct GrabbedImage;

// Grabs the desktop, or the selected part of it, into one raw frame per call: the capture
// rectangle copied pixel for pixel into the middle of a frame with black side and top/bottom
// bars, the pointer drawn in, converted to I420 (BT.601 studio range).
//
// Threads: Init runs on the owner's thread before the capture thread exists, later only on
// the capture thread; Capture only on the capture thread. Never both at once, so no lock.
class CVideoSource {
public:
    CVideoSource();
    // With an injected grabber (tests, benchmarks); null means no screen.
    explicit CVideoSource(std::unique_ptr<IScreenGrabber> grabber);
    virtual ~CVideoSource();
    CVideoSource(const CVideoSource&) = delete;
    CVideoSource& operator=(const CVideoSource&) = delete;

    // Sizes the frame from R and the profile's bars. Without a screen the frames come out
    // black; false (and not ready) only for a frame larger than kMaxFrameSide.
    bool Init(const DeviceProfile& profile, const Rect& captureRect);
    // Fills `buffer` with one frame (Y, then U, then V, planes packed for width × height)
    // and sets its length to its capacity. A buffer too small for the frame, or a source
    // that is not ready, gets length 0.
    void Capture(MediaBuffer& buffer);
    // Lets go of the screen connection and the frame memory; Init takes them again.
    void Release();

    bool IsReady() const { return ready_ != 0; }
    uint32_t Width() const { return width_; }
    uint32_t Height() const { return height_; }

private:
    // Opens the screen when there is none, at most once a second.
    void EnsureGrabber();
    void DrawPointer(uint8_t* canvas, int stride);
    void ClearBars();
    // The BGRX picture to convert: the grabbed image itself without bars, else the frame
    // with the image (black without one) copied between the bars. Null: nothing grabbed
    // and no bars.
    uint8_t* Compose(const GrabbedImage* image, int pictureW, int pictureH, int& stride);

    CConfig* config_;
    uint16_t ready_ = 0;
    std::unique_ptr<IScreenGrabber> grabber_;
    bool ownGrabber_ = true; // false: injected, never replaced
    std::chrono::steady_clock::time_point nextGrabberTry_{};
    uint32_t width_ = 0;  // frame: R's width + 2 × sidebar
    uint32_t height_ = 0; // frame: R's height + 2 × topbar
    // The composed frame in BGRX when there are bars; without bars the grabbed image is
    // drawn on and converted in place.
    std::vector<uint8_t> pixels_;
    uint32_t sidebar_ = 0;
    uint32_t topbar_ = 0;
    int32_t sourceX_ = 0; // top-left of R on the screen
    int32_t sourceY_ = 0;
    bool barsDirty_ = false; // the pointer was drawn into a bar last frame
};
