/*
 * Presents the process's shared screen cast as a capture back end. Each Update polls the cast,
 * takes its newest picture and, when the picture or the requested area differs from last time,
 * composes the area into the pixels Pixels returns. Holding `picture_` keeps that picture's pool
 * slot busy, so the pointer Pixels gives stays valid until an Update replaces it.
 */
#include "platform/portal/PortalCaptureBackend.h"

#include "platform/portal/PortalScreenCast.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

class PortalCaptureBackend final : public ICaptureBackend {
public:
    CaptureStatus Update(const CaptureRect& area, std::vector<CaptureRect>& damage) override {
        // The process's current cast: after an ended one was forgotten, a new one.
        std::shared_ptr<PortalScreenCast> cast = PortalScreenCast::Get();
        // Get never returns null, so cast_ is set on the first Update; a different cast means the
        // old one was forgotten, and its picture must not be shown again.
        if (cast != cast_) {
            cast_ = std::move(cast);
            picture_.reset();
        }
        if (cast_->Poll() == PortalScreenCast::Status::Ended) {
            picture_.reset();
            return CaptureStatus::NoPicture;
        }
        std::shared_ptr<const ScreenPicture> latest = cast_->Latest();
        if (!latest) {
            picture_.reset();
            return CaptureStatus::NoPicture;
        }
        screen_ = CaptureRect{0, 0, latest->width, latest->height};
        // Comparing pointers is enough: while picture_ is held, its pool slot cannot be handed out
        // again, so a newly published picture always has a different address.
        if (latest == picture_ && area == area_) {
            return CaptureStatus::Unchanged;
        }
        picture_ = std::move(latest);
        area_ = area;
        Compose();
        // The whole area is reported damaged on every change; no finer damage is worked out.
        damage.push_back(CaptureRect{0, 0, area.width, area.height});
        return CaptureStatus::Changed;
    }

    const uint8_t* Pixels() const override { return pixels_; }
    int Stride() const override { return stride_; }

    // pointer_ is a member so that cursor.pixels points into its buffer until the next GetCursor
    // call.
    bool GetCursor(CaptureCursor& cursor) override {
        if (!cast_ || !cast_->Pointer(pointer_) || !pointer_.visible || pointer_.pixels.empty()) {
            return false; // embedded by the compositor, or none
        }
        cursor.x = pointer_.x;
        cursor.y = pointer_.y;
        cursor.pixels = pointer_.pixels.data();
        cursor.width = pointer_.width;
        cursor.height = pointer_.height;
        cursor.xhot = pointer_.xhot;
        cursor.yhot = pointer_.yhot;
        cursor.serial = pointer_.serial;
        return true;
    }

    CaptureRect ScreenSize() const override { return screen_; }
    const char* Name() const override { return "portal"; }

private:
    // The area of the monitor's picture: the picture itself when the area is all of it,
    // else a copy with black where the area leaves the monitor.
    void Compose() {
        const ScreenPicture& p = *picture_;
        // When the area is the whole picture, Pixels points straight into the shared picture and
        // nothing is copied.
        if (area_.x == 0 && area_.y == 0 && area_.width == p.width && area_.height == p.height) {
            pixels_ = p.pixels.data();
            stride_ = p.stride;
            return;
        }
        stride_ = std::max(area_.width, 0) * 4;
        kept_.assign(static_cast<size_t>(stride_) * std::max(area_.height, 0), 0);
        const int x0 = std::max(area_.x, 0);
        const int y0 = std::max(area_.y, 0);
        // Worked out: a 1920 × 1080 picture and an area at x 1800, width 200 give x0 1800 and x1
        // 1920, so each row copies 120 pixels to the start of its row in kept_ and the last 80
        // stay black; an area wholly off the picture copies nothing.
        const int x1 = std::min(area_.x + area_.width, p.width);
        const int y1 = std::min(area_.y + area_.height, p.height);
        for (int y = y0; y < y1 && x0 < x1; ++y) {
            std::memcpy(kept_.data() + static_cast<size_t>(y - area_.y) * stride_ +
                            static_cast<size_t>(x0 - area_.x) * 4,
                        p.pixels.data() + static_cast<size_t>(y) * p.stride + x0 * 4u,
                        static_cast<size_t>(x1 - x0) * 4);
        }
        pixels_ = kept_.data();
    }

    std::shared_ptr<PortalScreenCast> cast_;
    std::shared_ptr<const ScreenPicture> picture_; // what Pixels shows, held while shown
    CaptureRect area_;
    CaptureRect screen_;
    std::vector<uint8_t> kept_;
    const uint8_t* pixels_ = nullptr;
    int stride_ = 0;
    ScreenPointer pointer_;
};

} // namespace

std::unique_ptr<ICaptureBackend> CreatePortalCaptureBackend() {
    return std::make_unique<PortalCaptureBackend>();
}

void SetPortalTokenFile(const std::string& path) {
    PortalScreenCast::SetTokenFile(path);
}

void NotePortalViewer() {
    PortalScreenCast::NewViewer();
}
