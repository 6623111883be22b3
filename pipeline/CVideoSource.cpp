#include "pipeline/CVideoSource.h"

#include "config/CConfig.h"
#include "media/I420.h"
#include "pipeline/CSharedCapture.h"
#include "platform/DebugOutput.h"
#include "platform/capture/CaptureBackend.h"

#include <algorithm>

CVideoSource::CVideoSource() : config_(GetConfig()) {}

CVideoSource::CVideoSource(std::unique_ptr<ICaptureBackend> backend)
    : config_(GetConfig()), injected_(std::move(backend)), private_(true) {}

CVideoSource::~CVideoSource() = default;

bool CVideoSource::Init(const DeviceProfile& profile, const Rect& captureRect) {
    // 64 bits: bars of any 32-bit size must neither wrap into a small frame nor be drawn
    // past it. A frame past kMaxFrameSide is refused.
    const uint64_t wide =
        static_cast<uint64_t>(std::max(captureRect.Width(), 0)) + 2ull * profile.sidebar;
    const uint64_t high =
        static_cast<uint64_t>(std::max(captureRect.Height(), 0)) + 2ull * profile.topbar;
    if (wide > kMaxFrameSide || high > kMaxFrameSide) {
        DebugOutput("Capture frame too large\n");
        Release();
        width_ = 0;
        height_ = 0;
        sidebar_ = 0;
        topbar_ = 0;
        return false;
    }
    ready_ = 1;
    wayland_ = CaptureWaitsForTheDesktop();
    SetCaptureStateFolder(config_->appdatafolder);
    sidebar_ = profile.sidebar;
    topbar_ = profile.topbar;
    width_ = static_cast<uint32_t>(wide);
    height_ = static_cast<uint32_t>(high);
    sourceX_ = captureRect.left;
    sourceY_ = captureRect.top;
    // `layered` has no X11 meaning: a grab of the root window returns what the screen
    // shows, translucent windows included.
    const int pictureW = std::max(captureRect.Width(), 0);
    const int pictureH = std::max(captureRect.Height(), 0);
    if (!capture_ || capture_->Width() != pictureW || capture_->Height() != pictureH) {
        if (private_) {
            if (capture_) {
                injected_ = capture_->TakeBackend();
            }
            auto box = std::make_shared<std::unique_ptr<ICaptureBackend>>(std::move(injected_));
            capture_ = std::make_shared<CSharedCapture>(pictureW, pictureH,
                                                        [box] { return std::move(*box); });
        } else {
            capture_ = CSharedCapture::Acquire(pictureW, pictureH);
        }
    }
    readerState_ = {}; // another frame size or capture: nothing is known to be the same
    ++sequence_;
    return true;
}

void CVideoSource::Release() {
    if (private_ && capture_) {
        injected_ = capture_->TakeBackend();
    }
    capture_.reset();
    readerState_ = {};
    ready_ = 0;
}

void CVideoSource::Capture(MediaBuffer& buffer) {
    if (!IsReady() || !capture_ || buffer.capacity < I420FrameBytes(width_, height_)) {
        DebugOutput("Frame buffer too small for the capture\n");
        buffer.length = 0;
        buffer.sequence = 0;
        buffer.sameBlocks.clear();
        return;
    }
    // The selection is read anew every frame, so a moved selection is followed at once;
    // only a change of its size goes through a re-initialisation.
    if (config_->full) {
        sourceX_ = 0;
        sourceY_ = 0;
    } else {
        const Rect r = config_->GetCaptureRect();
        sourceX_ = r.left;
        sourceY_ = r.top;
    }
    const bool picture = capture_->Read(sourceX_, sourceY_, sidebar_, topbar_,
                                        std::chrono::milliseconds(periodMs_ / 2), buffer.data.get(),
                                        &readerState_, &buffer.sameBlocks, &buffer.contentTag);
    if (wayland_ && !picture) {
        // The desktop has not granted the screen yet (or the cast ended): the stream
        // carries its placeholder picture.
        buffer.length = 0;
        buffer.sequence = 0;
        buffer.sameBlocks.clear();
        return;
    }
    if (wayland_) {
        FollowScreenSize();
    }
    buffer.sequence = ++sequence_;
    buffer.length = buffer.capacity;
}

void CVideoSource::FollowScreenSize() {
    const CaptureRect screen = capture_->ScreenSize();
    if (screen.width <= 0 || screen.height <= 0 ||
        (screen.width == screenWidth_ && screen.height == screenHeight_)) {
        return;
    }
    screenWidth_ = screen.width;
    screenHeight_ = screen.height;
    // A monitor of another size (resized, or another one chosen in the desktop's dialog):
    // the settings take its size and every pipeline re-initialises its capture, as after
    // any change of the capture rectangle.
    if (config_->SetScreenSize(screen.width, screen.height)) {
        DebugOutputAtF(DebugLevel::Info, "Screen size now %dx%d\n", screen.width, screen.height);
        config_->NotifyChanged();
    }
}
