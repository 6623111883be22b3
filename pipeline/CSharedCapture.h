#pragma once

#include "platform/capture/CaptureBackend.h"

#include <chrono>
#include <cstdint>
#include <deque>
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
    // The pointer as drawn on a reader's copy: the same box, corner and shape draw the same
    // pixels over an unchanged picture.
    struct DrawnPointer {
        CaptureRect box; // the blocks it covers, frame coordinates (empty: none drawn)
        int x = 0;       // the shape's top-left corner, frame coordinates
        int y = 0;
        uint64_t serial = 0; // the shape's, from the back end
        bool operator==(const DrawnPointer&) const = default;
    };

    // What one reader saw last, kept by the reader between Reads.
    struct ReaderState {
        uint64_t generation = 0; // of the picture last read; 0: none yet
        DrawnPointer pointer;    // in the last frame
        int x = 0;               // where the area was
        int y = 0;
        // The buffer the last frame went into, with its bars, and the tag it was given then:
        // the same buffer back, still with that tag, only needs what changed since.
        const uint8_t* composedInto = nullptr;
        uint64_t composedTag = 0;
        uint32_t sidebar = 0;
        uint32_t topbar = 0;
        bool picture = false; // the last frame was the picture, not black
    };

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
    // With `state`, also says which 16 × 16 blocks of the frame are the same as in this
    // reader's previous frame (`sameBlocks`, see MediaBuffer; cleared when not known).
    // With `dstTag` (kept with the buffer, 0 for a new one): when `dst` is the buffer of
    // this reader's previous frame and still carries the tag given then, only what changed
    // since is written; whoever writes into the buffer otherwise sets the tag to 0.
    // False when the screen had no picture to give (the frame is black then).
    bool Read(int x, int y, uint32_t sidebar, uint32_t topbar, std::chrono::milliseconds freshFor,
              uint8_t* dst, ReaderState* state = nullptr,
              std::vector<uint8_t>* sameBlocks = nullptr, uint64_t* dstTag = nullptr);
    // The screen's size as the back end last saw it (0 × 0: unknown or no back end).
    CaptureRect ScreenSize();

    // Hands the back end over (a private capture's owner keeps it across a size change).
    std::unique_ptr<ICaptureBackend> TakeBackend();

    int Width() const { return width_; }
    int Height() const { return height_; }

private:
    void UpdateLocked(const CaptureRect& area);
    void ConvertLocked(const CaptureRect& r);
    DrawnPointer ComposeLocked(const CaptureRect& area, uint32_t sidebar, uint32_t topbar,
                               uint8_t* dst);
    // Brings the reader's previous frame in `dst` up to date: the changes since, the
    // pointer taken away and drawn again. False (nothing written) when that is not known.
    bool RecomposeLocked(const ReaderState& before, const CaptureRect& area, uint32_t sidebar,
                         uint32_t topbar, uint8_t* dst, DrawnPointer& pointer);
    // Copies `r` (picture coordinates, 2 × 2 aligned) of the kept picture into the frame.
    void CopyKeptLocked(const CaptureRect& r, uint32_t sidebar, uint32_t topbar, uint8_t* dst);
    bool ChangesKnownSinceLocked(uint64_t generation) const;
    DrawnPointer ComposeOddBarsLocked(const CaptureRect& area, uint32_t sidebar, uint32_t topbar,
                                      uint8_t* dst);
    DrawnPointer DrawPointerLocked(const CaptureRect& area, uint32_t sidebar, uint32_t topbar,
                                   uint8_t* dst);
    void RecordChangeLocked(std::vector<CaptureRect> rects);
    void LosePictureLocked();
    void SameBlocksLocked(const ReaderState& before, const DrawnPointer& pointer, uint32_t sidebar,
                          uint32_t topbar, std::vector<uint8_t>& same) const;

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
    // The picture's generation: one more for every update that changed it. The damage of the
    // latest few, so a reader can tell what changed since its last frame.
    uint64_t generation_ = 1;
    struct Change {
        uint64_t generation;
        std::vector<CaptureRect> rects; // picture coordinates
    };
    std::deque<Change> changes_;
    std::vector<uint8_t> frame_;   // kept I420 picture, width_ × height_, no pointer
    std::vector<uint8_t> scratch_; // BGRX: the pointer's patch, or a frame with odd bars
};
