#pragma once

#include "platform/capture/CaptureBackend.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// One capture of the screen shared by every live pipeline whose picture has the same size.
// It keeps the picture as I420 between ticks: a tick with nothing changed converts nothing,
// a tick with small changes converts only those (widened to whole 2 × 2 chroma blocks). Each
// reader gets a copy with its own black bars and the pointer drawn on the copy, so the kept
// frame never carries a pointer.
//
// Threads: Read may be called from any number of capture threads; one lock serialises the
// back end and the kept frame. No callbacks.
class CSharedCapture {
public:
    using BackendFactory = std::function<std::unique_ptr<ICaptureBackend>()>;

    // The process's capture for pictures of width × height (created on first use, gone with
    // its last holder), its back end from CreateCaptureBackend.
    static std::shared_ptr<CSharedCapture> Acquire(int width, int height);

    // A private capture (tests, benchmarks): `factory` makes the back end, again at most
    // once a second after it failed or was lost; a null factory means no screen.
    CSharedCapture(int width, int height, BackendFactory factory);
    ~CSharedCapture();
    CSharedCapture(const CSharedCapture&) = delete;
    CSharedCapture& operator=(const CSharedCapture&) = delete;

    // Writes one frame into `dst` (I420, planes packed, frame of (width + 2 × sidebar) ×
    // (height + 2 × topbar)): the picture of the screen at (x, y), black bars, the pointer.
    // The picture is brought up to date first unless it was within `freshFor` and at the
    // same place, so pipelines ticking together share one update.
    void Read(int x, int y, uint32_t sidebar, uint32_t topbar, std::chrono::milliseconds freshFor,
              uint8_t* dst);

    // Hands the back end over (a private capture's owner keeps it across a size change).
    std::unique_ptr<ICaptureBackend> TakeBackend();

    int Width() const { return width_; }
    int Height() const { return height_; }

private:
    void UpdateLocked(const CaptureRect& area);
    void ConvertLocked(const CaptureRect& r);
    void ComposeLocked(const CaptureRect& area, uint32_t sidebar, uint32_t topbar, uint8_t* dst);
    void ComposeOddBarsLocked(const CaptureRect& area, uint32_t sidebar, uint32_t topbar,
                              uint8_t* dst);
    void DrawPointerLocked(const CaptureRect& area, uint32_t sidebar, uint32_t topbar,
                           uint8_t* dst);

    const int width_;
    const int height_;
    BackendFactory factory_;

    std::mutex mutex_; // guards everything below
    std::unique_ptr<ICaptureBackend> backend_;
    std::chrono::steady_clock::time_point nextBackendTry_{};
    std::chrono::steady_clock::time_point lastUpdate_{};
    CaptureRect lastArea_;
    bool havePicture_ = false;
    std::vector<CaptureRect> damage_;
    std::vector<uint8_t> frame_;   // kept I420 picture, width_ × height_, no pointer
    std::vector<uint8_t> scratch_; // BGRX: the pointer's patch, or a frame with odd bars
};
