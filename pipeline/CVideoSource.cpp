#include "pipeline/CVideoSource.h"

#include "config/CConfig.h"
#include "media/I420.h"
#include "platform/DebugOutput.h"
#include "platform/x11/ScreenGrabber.h"

#include <libyuv/convert.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int kBytesPerPixel = 4; // BGRX

// A frame of studio-range black: Y 16, Cb and Cr 128.
void FillBlack(uint8_t* data, uint32_t w, uint32_t h) {
    const size_t ySize = static_cast<size_t>(w) * h;
    std::memset(data, 16, ySize);
    std::memset(data + ySize, 128, I420FrameBytes(w, h) - ySize);
}

} // namespace

CVideoSource::CVideoSource() : config_(GetConfig()) {}

CVideoSource::CVideoSource(std::unique_ptr<IScreenGrabber> grabber)
    : config_(GetConfig()), grabber_(std::move(grabber)), ownGrabber_(false) {}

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
    sidebar_ = profile.sidebar;
    topbar_ = profile.topbar;
    nextGrabberTry_ = {};
    EnsureGrabber();
    width_ = static_cast<uint32_t>(wide);
    height_ = static_cast<uint32_t>(high);
    sourceX_ = captureRect.left;
    sourceY_ = captureRect.top;
    // `layered` has no X11 meaning: a grab of the root window returns what the screen
    // shows, translucent windows included.
    if (sidebar_ != 0 || topbar_ != 0) {
        // The bars are black once here; the picture area is overwritten every frame.
        pixels_.assign(static_cast<size_t>(width_) * height_ * kBytesPerPixel, 0);
    } else {
        pixels_.clear();
        pixels_.shrink_to_fit();
    }
    barsDirty_ = false;
    return true;
}

void CVideoSource::Release() {
    if (ownGrabber_) {
        grabber_.reset();
    }
    pixels_.clear();
    pixels_.shrink_to_fit();
    ready_ = 0;
}

void CVideoSource::Capture(MediaBuffer& buffer) {
    if (!IsReady() || buffer.capacity < I420FrameBytes(width_, height_)) {
        DebugOutput("Frame buffer too small for the capture\n");
        buffer.length = 0;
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
    EnsureGrabber();

    const int w = static_cast<int>(width_);
    const int h = static_cast<int>(height_);
    const int pictureW = w - 2 * static_cast<int>(sidebar_);
    const int pictureH = h - 2 * static_cast<int>(topbar_);
    GrabbedImage image;
    const bool grabbed = grabber_ && grabber_->Grab(sourceX_, sourceY_, pictureW, pictureH, image);

    int stride = 0;
    uint8_t* canvas = Compose(grabbed ? &image : nullptr, pictureW, pictureH, stride);

    uint8_t* y = buffer.data.get();
    uint8_t* u = y + static_cast<size_t>(w) * h;
    const int chromaStride = (w + 1) / 2;
    uint8_t* v = u + static_cast<size_t>(chromaStride) * ((h + 1) / 2);
    if (canvas == nullptr) {
        FillBlack(y, width_, height_);
    } else {
        if (grabber_) {
            DrawPointer(canvas, stride);
        }
        // libyuv's "ARGB" is B, G, R, A in memory, which is X11's 32-bit true colour; its
        // ARGBToI420 is BT.601 studio range.
        libyuv::ARGBToI420(canvas, stride, y, w, u, chromaStride, v, chromaStride, w, h);
    }
    buffer.length = buffer.capacity;
}

uint8_t* CVideoSource::Compose(const GrabbedImage* image, int pictureW, int pictureH, int& stride) {
    if (pixels_.empty()) {
        // No bars: the grabbed image is the frame.
        stride = image != nullptr ? image->stride : 0;
        return image != nullptr ? image->pixels : nullptr;
    }
    uint8_t* canvas = pixels_.data();
    stride = static_cast<int>(width_) * kBytesPerPixel;
    if (barsDirty_) {
        ClearBars();
    }
    const size_t rowBytes = static_cast<size_t>(pictureW) * kBytesPerPixel;
    uint8_t* dst = canvas + static_cast<size_t>(topbar_) * stride + sidebar_ * kBytesPerPixel;
    for (int row = 0; row < pictureH; ++row, dst += stride) {
        if (image != nullptr) {
            std::memcpy(dst, image->pixels + static_cast<size_t>(row) * image->stride, rowBytes);
        } else {
            std::memset(dst, 0, rowBytes);
        }
    }
    return canvas;
}

void CVideoSource::EnsureGrabber() {
    if (grabber_ || !ownGrabber_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < nextGrabberTry_) {
        return;
    }
    nextGrabberTry_ = now + std::chrono::seconds(1);
    grabber_ = CreateX11ScreenGrabber();
    if (!grabber_) {
        DebugOutput("No screen to capture\n");
    }
}

void CVideoSource::DrawPointer(uint8_t* canvas, int stride) {
    int px = 0;
    int py = 0;
    PointerShape shape;
    if (!grabber_->GetPointer(px, py, shape) || shape.pixels == nullptr) {
        return;
    }
    // The shape's hotspot goes at the pointer's position, as on the screen, in frame
    // coordinates; a pointer just outside R lands in the bars.
    const int fx = static_cast<int>(sidebar_) - sourceX_ + px - shape.xhot;
    const int fy = static_cast<int>(topbar_) - sourceY_ + py - shape.yhot;
    const int w = static_cast<int>(width_);
    const int h = static_cast<int>(height_);
    const int x0 = std::max(fx, 0);
    const int y0 = std::max(fy, 0);
    const int x1 = std::min(fx + shape.width, w);
    const int y1 = std::min(fy + shape.height, h);
    if (x0 >= x1 || y0 >= y1) {
        return;
    }
    for (int row = y0; row < y1; ++row) {
        const uint8_t* src =
            shape.pixels + (static_cast<size_t>(row - fy) * shape.width + (x0 - fx)) * 4;
        uint8_t* dst = canvas + static_cast<size_t>(row) * stride + x0 * kBytesPerPixel;
        for (int col = x0; col < x1; ++col, src += 4, dst += kBytesPerPixel) {
            const unsigned a = src[3];
            if (a == 0) {
                continue;
            }
            // Premultiplied "over": dst = src + dst × (1 − alpha).
            const unsigned keep = 255 - a;
            for (int c = 0; c < 3; ++c) {
                dst[c] = static_cast<uint8_t>(std::min(255u, src[c] + (dst[c] * keep + 127) / 255));
            }
        }
    }
    const int left = static_cast<int>(sidebar_);
    const int top = static_cast<int>(topbar_);
    if (!pixels_.empty() && (x0 < left || y0 < top || x1 > w - left || y1 > h - top)) {
        barsDirty_ = true;
    }
}

void CVideoSource::ClearBars() {
    const size_t stride = static_cast<size_t>(width_) * kBytesPerPixel;
    const size_t side = static_cast<size_t>(sidebar_) * kBytesPerPixel;
    uint8_t* p = pixels_.data();
    std::memset(p, 0, topbar_ * stride);
    std::memset(p + (height_ - topbar_) * stride, 0, topbar_ * stride);
    for (uint32_t row = topbar_; row < height_ - topbar_; ++row) {
        std::memset(p + row * stride, 0, side);
        std::memset(p + row * stride + stride - side, 0, side);
    }
    barsDirty_ = false;
}
