/*
 * Keeps one screen capture per picture size for every stream in the process and composes each
 * reader's I420 frame from it, with black bars around it and the pointer drawn in. Acquire hands
 * out the shared instance from a registry of weak pointers. Read takes the instance's mutex and,
 * when the area moved or the picture grew stale, refreshes the kept I420 copy from the backend,
 * converting only damaged rectangles and recording them under a rising generation number. A
 * reader's ReaderState remembers its last composition, so a later Read into the same tagged buffer
 * copies only what changed since and can report which 16 × 16 blocks stayed the same.
 */
#include "pipeline/CSharedCapture.h"

#include "media/I420.h"
#include "platform/DebugOutput.h"

#include <libyuv/convert.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <utility>

namespace {

constexpr int kBytesPerPixel = 4; // BGRX
// A missing or lost backend is asked of the factory at most once per this period.
constexpr auto kBackendRetry = std::chrono::seconds(1);
constexpr size_t kKeptChanges = 16; // updates a reader may fall behind and still be told
constexpr int kBlock = 16;          // the encoder's macroblock

// The planes of an I420 frame packed as the video queue carries them.
struct Planes {
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    int w;
    int h;
    int cw; // chroma row length
    // Chroma planes are half size, rounded up: for 7 × 5, cw is 4, U starts at 35 and V at 35 + 4
    // × 3 = 47.
    Planes(uint8_t* data, int width, int height)
        : y(data), w(width), h(height), cw((width + 1) / 2) {
        u = y + static_cast<size_t>(w) * h;
        v = u + static_cast<size_t>(cw) * ((h + 1) / 2);
    }
};

// Studio-range black: Y 16, Cb and Cr 128.
void FillBlack(uint8_t* data, int w, int h) {
    const size_t ySize = static_cast<size_t>(w) * h;
    std::memset(data, 16, ySize);
    // U and V follow Y directly, so one fill of the remainder covers both chroma planes.
    std::memset(data + ySize, 128, I420FrameBytes(w, h) - ySize);
}

// Widened to whole 2 × 2 chroma blocks, then clipped to w × h.
CaptureRect AlignToBlocks(const CaptureRect& r, int w, int h) {
    // Example: x 3 and width 4 give x0 2 and x1 (3 + 4 + 1) & ~1 = 8, so width 6; a negative start
    // is clipped to 0.
    const int x0 = std::max(r.x & ~1, 0);
    const int y0 = std::max(r.y & ~1, 0);
    const int x1 = std::min((r.x + r.width + 1) & ~1, w);
    const int y1 = std::min((r.y + r.height + 1) & ~1, h);
    // Nothing left inside the frame: the empty rectangle, whose zero width every caller skips.
    if (x0 >= x1 || y0 >= y1) {
        return {};
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

// Premultiplied "over" of the pointer shape onto a BGRX picture; (fx, fy) is the shape's
// top-left corner in the picture's coordinates.
void BlendCursor(const CaptureCursor& c, int fx, int fy, uint8_t* canvas, int stride, int w,
                 int h) {
    const int x0 = std::max(fx, 0);
    const int y0 = std::max(fy, 0);
    const int x1 = std::min(fx + c.width, w);
    const int y1 = std::min(fy + c.height, h);
    for (int row = y0; row < y1; ++row) {
        // The shape's rows are c.width pixels of 4 bytes; src starts at the first column still
        // inside the canvas.
        const uint8_t* src = c.pixels + (static_cast<size_t>(row - fy) * c.width + (x0 - fx)) * 4;
        uint8_t* dst = canvas + static_cast<size_t>(row) * stride + x0 * kBytesPerPixel;
        for (int col = x0; col < x1; ++col, src += 4, dst += kBytesPerPixel) {
            const unsigned a = src[3];
            if (a == 0) {
                continue;
            }
            const unsigned keep = 255 - a;
            for (int k = 0; k < 3; ++k) {
                // The shape is premultiplied, so its colour is added as is and only the canvas is
                // scaled by 255 − a, rounded; a = 255 replaces the pixel outright.
                dst[k] = static_cast<uint8_t>(std::min(255u, src[k] + (dst[k] * keep + 127) / 255));
            }
        }
    }
}

// Captures alive in the process, by picture size; an entry dies with its last holder.
std::mutex g_registryMutex;
std::map<std::pair<int, int>, std::weak_ptr<CSharedCapture>> g_registry;

} // namespace

std::shared_ptr<CSharedCapture> CSharedCapture::Acquire(int width, int height) {
    std::lock_guard lock(g_registryMutex);
    // Expired entries are swept on every call, so the map holds only sizes some holder still
    // keeps, plus the one asked for.
    for (auto it = g_registry.begin(); it != g_registry.end();) {
        it = it->second.expired() ? g_registry.erase(it) : std::next(it);
    }
    // A new size gets an empty slot here, its lock fails, and a new capture is made and stored.
    std::weak_ptr<CSharedCapture>& slot = g_registry[{width, height}];
    std::shared_ptr<CSharedCapture> capture = slot.lock();
    if (!capture) {
        capture =
            std::make_shared<CSharedCapture>(width, height, [] { return CreateCaptureBackend(); });
        slot = capture;
    }
    return capture;
}

CSharedCapture::CSharedCapture(int width, int height, BackendFactory factory)
    : width_(width), height_(height), factory_(std::move(factory)) {}

CSharedCapture::~CSharedCapture() = default;

// The picture is marked lost first, so readers see a full-frame change and black; a later update
// may ask the factory for a new backend, no sooner than the retry time set at its last try.
std::unique_ptr<ICaptureBackend> CSharedCapture::TakeBackend() {
    std::lock_guard lock(mutex_);
    LosePictureLocked();
    return std::move(backend_);
}

CaptureRect CSharedCapture::ScreenSize() {
    std::lock_guard lock(mutex_);
    // Without a backend the size is the empty rectangle.
    return backend_ ? backend_->ScreenSize() : CaptureRect{};
}

bool CSharedCapture::Read(int x, int y, uint32_t sidebar, uint32_t topbar,
                          std::chrono::milliseconds freshFor, uint8_t* dst, ReaderState* state,
                          std::vector<uint8_t>* sameBlocks, uint64_t* dstTag) {
    std::lock_guard lock(mutex_);
    const CaptureRect area{x, y, width_, height_};
    const auto now = std::chrono::steady_clock::now();
    // A default lastUpdate_ means no update has run yet; otherwise the kept copy is refreshed when
    // the area moved or freshFor has passed.
    if (!(area == lastArea_) || now - lastUpdate_ >= freshFor || lastUpdate_ == decltype(now){}) {
        UpdateLocked(area);
        lastUpdate_ = now;
        lastArea_ = area;
    }
    // The output frame is the picture plus a bar on each side: 1280 × 720 with topbar 40 gives
    // 1280 × 800.
    const int w = width_ + 2 * static_cast<int>(sidebar);
    const int h = height_ + 2 * static_cast<int>(topbar);
    DrawnPointer pointer;
    // dst still holds this reader's last composition only when it is the same buffer and the
    // caller hands back the tag that composition was given; tag 0 never counts.
    const bool sameBuffer = state != nullptr && dstTag != nullptr && *dstTag != 0 &&
                            *dstTag == state->composedTag && dst == state->composedInto;
    if (!havePicture_) {
        FillBlack(dst, w, h);
    } else if ((sidebar | topbar) & 1) {
        pointer = ComposeOddBarsLocked(area, sidebar, topbar, dst);
    } else if (!sameBuffer || !RecomposeLocked(*state, area, sidebar, topbar, dst, pointer)) {
        pointer = ComposeLocked(area, sidebar, topbar, dst);
    }
    if (dstTag != nullptr) {
        // One counter for all captures, starting at 1, so tags are unique in the process and never
        // 0.
        static std::atomic<uint64_t> lastTag{0};
        *dstTag = ++lastTag;
    }
    if (state == nullptr) {
        return havePicture_;
    }
    // Without a tag the buffer is not remembered, so the next Read composes in full.
    state->composedInto = dstTag != nullptr ? dst : nullptr;
    state->composedTag = dstTag != nullptr ? *dstTag : 0;
    state->sidebar = sidebar;
    state->topbar = topbar;
    state->picture = havePicture_;
    if (sameBlocks != nullptr) {
        // A first read or a moved area leaves the map empty, which tells the caller no block is
        // known unchanged.
        if (state->generation == 0 || state->x != x || state->y != y) {
            sameBlocks->clear();
        } else {
            SameBlocksLocked(*state, pointer, sidebar, topbar, *sameBlocks);
        }
    }
    // The reader is now current up to the newest recorded change.
    state->generation = generation_;
    state->pointer = pointer;
    state->x = x;
    state->y = y;
    return havePicture_;
}

// Fills `same` with one byte per 16 × 16 block of the output frame, row by row, 1 where nothing
// changed since the reader's last generation; 1280 × 800 gives 80 × 50 entries.
void CSharedCapture::SameBlocksLocked(const ReaderState& before, const DrawnPointer& pointer,
                                      uint32_t sidebar, uint32_t topbar,
                                      std::vector<uint8_t>& same) const {
    if (!ChangesKnownSinceLocked(before.generation)) {
        same.clear();
        return;
    }
    const int w = width_ + 2 * static_cast<int>(sidebar);
    const int h = height_ + 2 * static_cast<int>(topbar);
    const int bw = (w + kBlock - 1) / kBlock;
    const int bh = (h + kBlock - 1) / kBlock;
    same.assign(static_cast<size_t>(bw) * bh, 1);
    auto mark = [&](const CaptureRect& r) {
        if (r.width <= 0 || r.height <= 0) {
            return;
        }
        // Blocks partly covered count as changed: x 20, width 10 marks block 1 only, since x1 is
        // (30 + 15) / 16 = 2.
        const int x0 = std::clamp(r.x / kBlock, 0, bw);
        const int y0 = std::clamp(r.y / kBlock, 0, bh);
        const int x1 = std::clamp((r.x + r.width + kBlock - 1) / kBlock, 0, bw);
        const int y1 = std::clamp((r.y + r.height + kBlock - 1) / kBlock, 0, bh);
        for (int by = y0; by < y1; ++by) {
            std::memset(same.data() + static_cast<size_t>(by) * bw + x0, 0, x1 - x0);
        }
    };
    for (const Change& c : changes_) {
        if (c.generation <= before.generation) {
            continue;
        }
        for (const CaptureRect& r : c.rects) {
            // Change rectangles are in picture coordinates and are shifted past the bars into
            // frame coordinates.
            mark({r.x + static_cast<int>(sidebar), r.y + static_cast<int>(topbar), r.width,
                  r.height});
        }
    }
    // A pointer that stayed where it was, with the same shape, left its blocks as they were
    // (a change beneath it is among the rectangles above).
    if (!(before.pointer == pointer)) {
        // Both the old box, where the pointer is erased, and the new one, where it is drawn,
        // differ.
        mark(before.pointer.box);
        mark(pointer.box);
    }
}

// Example: a reader at generation 10 with changes 12 to 27 kept gets false, since change 11 has
// been dropped; a reader already at the newest generation gets true.
bool CSharedCapture::ChangesKnownSinceLocked(uint64_t generation) const {
    // Every change after `generation` must still be on record.
    return generation != 0 &&
           (generation >= generation_ ||
            (!changes_.empty() && changes_.front().generation <= generation + 1));
}

bool CSharedCapture::RecomposeLocked(const ReaderState& before, const CaptureRect& area,
                                     uint32_t sidebar, uint32_t topbar, uint8_t* dst,
                                     DrawnPointer& pointer) {
    // Incremental composing needs the same area and bars as the last composition, a picture in it,
    // and every change since still on record.
    if (!before.picture || before.x != area.x || before.y != area.y || before.sidebar != sidebar ||
        before.topbar != topbar || !ChangesKnownSinceLocked(before.generation)) {
        return false;
    }
    for (const Change& c : changes_) {
        if (c.generation <= before.generation) {
            continue;
        }
        for (const CaptureRect& r : c.rects) {
            // Aligning to even coordinates keeps each chroma sample whole when copied from the
            // kept frame.
            CopyKeptLocked(AlignToBlocks(r, width_, height_), sidebar, topbar, dst);
        }
    }
    // The old pointer's box gets back what lies beneath it: black in the bars, the kept
    // picture elsewhere. Then the pointer is drawn where it is now.
    const CaptureRect box = before.pointer.box;
    if (box.width > 0 && box.height > 0) {
        const int sb = static_cast<int>(sidebar);
        const int tb = static_cast<int>(topbar);
        const Planes out(dst, width_ + 2 * sb, height_ + 2 * tb);
        for (int row = box.y; row < box.y + box.height; ++row) {
            // Y 16 and chroma 128 are black; the box is in frame coordinates and, with even bars
            // and alignment, covers whole chroma samples.
            std::memset(out.y + static_cast<size_t>(row) * out.w + box.x, 16, box.width);
        }
        const int cx = box.x / 2;
        const int cwidth = (box.x + box.width + 1) / 2 - cx;
        for (int row = box.y / 2; row < (box.y + box.height + 1) / 2; ++row) {
            std::memset(out.u + static_cast<size_t>(row) * out.cw + cx, 128, cwidth);
            std::memset(out.v + static_cast<size_t>(row) * out.cw + cx, 128, cwidth);
        }
        // The box minus the bars, clipped to the picture, is the part the kept frame can refill.
        const int x0 = std::max(box.x - sb, 0);
        const int y0 = std::max(box.y - tb, 0);
        const int x1 = std::min(box.x + box.width - sb, width_);
        const int y1 = std::min(box.y + box.height - tb, height_);
        if (x0 < x1 && y0 < y1) {
            CopyKeptLocked({x0, y0, x1 - x0, y1 - y0}, sidebar, topbar, dst);
        }
    }
    // The pointer is drawn last so the refilled rectangles cannot cover it.
    pointer = DrawPointerLocked(area, sidebar, topbar, dst);
    return true;
}

// Copies rectangle `r`, in picture coordinates and even-aligned, from the kept frame into the
// output; the bars must be even so sb / 2 and tb / 2 land on whole chroma samples.
void CSharedCapture::CopyKeptLocked(const CaptureRect& r, uint32_t sidebar, uint32_t topbar,
                                    uint8_t* dst) {
    if (r.width <= 0 || r.height <= 0) {
        return;
    }
    const int sb = static_cast<int>(sidebar);
    const int tb = static_cast<int>(topbar);
    const Planes src(frame_.data(), width_, height_);
    const Planes out(dst, width_ + 2 * sb, height_ + 2 * tb);
    for (int row = r.y; row < r.y + r.height; ++row) {
        std::memcpy(out.y + static_cast<size_t>(row + tb) * out.w + sb + r.x,
                    src.y + static_cast<size_t>(row) * src.w + r.x, r.width);
    }
    // Even bars and an aligned rectangle: chroma samples map one to one.
    const int cx = r.x / 2;
    const int cwidth = (r.x + r.width + 1) / 2 - cx;
    for (int row = r.y / 2; row < (r.y + r.height + 1) / 2; ++row) {
        const size_t o = static_cast<size_t>(row + tb / 2) * out.cw + sb / 2 + cx;
        const size_t s = static_cast<size_t>(row) * src.cw + cx;
        std::memcpy(out.u + o, src.u + s, cwidth);
        std::memcpy(out.v + o, src.v + s, cwidth);
    }
}

void CSharedCapture::UpdateLocked(const CaptureRect& area) {
    if (!backend_ && factory_) {
        const auto now = std::chrono::steady_clock::now();
        // Setting the next try before calling the factory throttles failures too.
        if (now >= nextBackendTry_) {
            nextBackendTry_ = now + kBackendRetry;
            backend_ = factory_();
            if (!backend_) {
                DebugOutput("No screen to capture\n");
            }
        }
    }
    // With no backend or an empty size the readers get black.
    if (!backend_ || width_ <= 0 || height_ <= 0) {
        LosePictureLocked();
        return;
    }
    damage_.clear();
    switch (backend_->Update(area, damage_)) {
    case CaptureStatus::Changed:
        // The first picture allocates the kept frame and converts all of it, whatever the backend
        // reported.
        if (frame_.empty()) {
            frame_.resize(I420FrameBytes(width_, height_));
            damage_.assign(1, CaptureRect{0, 0, width_, height_}); // all of it is new to us
        } else if (!havePicture_) {
            damage_.assign(1, CaptureRect{0, 0, width_, height_});
        }
        for (const CaptureRect& r : damage_) {
            ConvertLocked(AlignToBlocks(r, width_, height_));
        }
        // A Changed status without pixels still records its damage but leaves the picture lost.
        havePicture_ = backend_->Pixels() != nullptr;
        // damage_ is left moved from and is cleared before its next use.
        RecordChangeLocked(std::move(damage_));
        break;
    case CaptureStatus::Unchanged:
        // Pixels that vanished without a change still turn the picture black.
        if (havePicture_ && backend_->Pixels() == nullptr) {
            LosePictureLocked();
        }
        break;
    case CaptureStatus::NoPicture:
        LosePictureLocked();
        break;
    case CaptureStatus::Lost:
        DebugOutputF("Screen capture (%s) lost\n", backend_->Name());
        // Dropping the backend lets the next update ask the factory again after the retry period.
        backend_.reset();
        LosePictureLocked();
        break;
    }
}

void CSharedCapture::RecordChangeLocked(std::vector<CaptureRect> rects) {
    // The first change is generation 1, so generation 0 stays free to mean a reader that has read
    // nothing yet; only the newest 16 are kept.
    changes_.push_back({++generation_, std::move(rects)});
    if (changes_.size() > kKeptChanges) {
        changes_.pop_front();
    }
}

void CSharedCapture::LosePictureLocked() {
    // Only the change from picture to black is recorded, so repeated updates without a picture
    // leave the record alone.
    if (havePicture_) {
        havePicture_ = false; // black from now on: all of it changed
        RecordChangeLocked({CaptureRect{0, 0, width_, height_}});
    }
}

void CSharedCapture::ConvertLocked(const CaptureRect& r) {
    const uint8_t* pixels = backend_->Pixels();
    if (r.width == 0 || pixels == nullptr) {
        return;
    }
    const int stride = backend_->Stride();
    Planes p(frame_.data(), width_, height_);
    const uint8_t* src = pixels + static_cast<size_t>(r.y) * stride + r.x * kBytesPerPixel;
    const size_t yOff = static_cast<size_t>(r.y) * p.w + r.x;
    // Callers pass even-aligned rectangles, so r.y / 2 and r.x / 2 are exact chroma positions.
    const size_t cOff = static_cast<size_t>(r.y / 2) * p.cw + r.x / 2;
    // libyuv's "ARGB" is B, G, R, A in memory; ARGBToI420 is BT.601 studio range.
    libyuv::ARGBToI420(src, stride, p.y + yOff, p.w, p.u + cOff, p.cw, p.v + cOff, p.cw, r.width,
                       r.height);
}

CSharedCapture::DrawnPointer CSharedCapture::ComposeLocked(const CaptureRect& area,
                                                           uint32_t sidebar, uint32_t topbar,
                                                           uint8_t* dst) {
    const int sb = static_cast<int>(sidebar);
    const int tb = static_cast<int>(topbar);
    const Planes src(frame_.data(), width_, height_);
    const Planes out(dst, width_ + 2 * sb, height_ + 2 * tb);
    if (sb == 0 && tb == 0) {
        // Without bars the output has the kept frame's layout, so one copy does.
        std::memcpy(dst, frame_.data(), frame_.size());
    } else {
        FillBlack(dst, out.w, out.h);
        for (int row = 0; row < height_; ++row) {
            std::memcpy(out.y + static_cast<size_t>(row + tb) * out.w + sb,
                        src.y + static_cast<size_t>(row) * src.w, width_);
        }
        for (int row = 0; row < (height_ + 1) / 2; ++row) {
            const size_t o = static_cast<size_t>(row + tb / 2) * out.cw + sb / 2;
            const size_t s = static_cast<size_t>(row) * src.cw;
            // Each chroma row copies src.cw bytes shifted by half the bars, which are even on this
            // path.
            std::memcpy(out.u + o, src.u + s, src.cw);
            std::memcpy(out.v + o, src.v + s, src.cw);
        }
    }
    return DrawPointerLocked(area, sidebar, topbar, dst);
}

CSharedCapture::DrawnPointer CSharedCapture::DrawPointerLocked(const CaptureRect& area,
                                                               uint32_t sidebar, uint32_t topbar,
                                                               uint8_t* dst) {
    CaptureCursor c;
    if (!backend_ || !backend_->GetCursor(c) || c.pixels == nullptr) {
        return {};
    }
    const int sb = static_cast<int>(sidebar);
    const int tb = static_cast<int>(topbar);
    const int w = width_ + 2 * sb;
    const int h = height_ + 2 * tb;
    // The shape's hotspot goes at the pointer's position, in frame coordinates; a pointer
    // just outside the area lands in the bars.
    const int fx = sb - area.x + c.x - c.xhot;
    const int fy = tb - area.y + c.y - c.yhot;
    // The patch is aligned to whole chroma samples and clipped to the frame; zero width means the
    // pointer lies wholly outside.
    const CaptureRect patch = AlignToBlocks({fx, fy, c.width, c.height}, w, h);
    if (patch.width == 0) {
        return {};
    }
    // The patch: the picture beneath the pointer (black in the bars), the pointer over it,
    // converted into the reader's copy only.
    const int pstride = patch.width * kBytesPerPixel;
    // Zeroed BGRX converts to studio black, which is what the patch shows in the bars.
    scratch_.assign(static_cast<size_t>(pstride) * patch.height, 0);
    const uint8_t* pixels = backend_->Pixels();
    const int stride = backend_->Stride();
    // The picture under the patch comes from the backend's BGRX pixels, not the kept I420 frame,
    // so the blend works in one colour form.
    for (int row = 0; row < patch.height; ++row) {
        const int py = patch.y + row - tb;
        if (py < 0 || py >= height_) {
            continue;
        }
        const int px0 = std::max(patch.x - sb, 0);
        const int px1 = std::min(patch.x + patch.width - sb, width_);
        if (px0 >= px1) {
            continue;
        }
        std::memcpy(scratch_.data() + static_cast<size_t>(row) * pstride +
                        (px0 + sb - patch.x) * kBytesPerPixel,
                    pixels + static_cast<size_t>(py) * stride + px0 * kBytesPerPixel,
                    static_cast<size_t>(px1 - px0) * kBytesPerPixel);
    }
    // The shape's position is passed relative to the patch, which it may overhang on any side.
    BlendCursor(c, fx - patch.x, fy - patch.y, scratch_.data(), pstride, patch.width, patch.height);
    const Planes out(dst, w, h);
    const size_t yOff = static_cast<size_t>(patch.y) * out.w + patch.x;
    const size_t cOff = static_cast<size_t>(patch.y / 2) * out.cw + patch.x / 2;
    libyuv::ARGBToI420(scratch_.data(), pstride, out.y + yOff, out.w, out.u + cOff, out.cw,
                       out.v + cOff, out.cw, patch.width, patch.height);
    // Box, position and shape serial let a later read tell whether the pointer moved or changed.
    return {patch, fx, fy, c.serial};
}

CSharedCapture::DrawnPointer CSharedCapture::ComposeOddBarsLocked(const CaptureRect& area,
                                                                  uint32_t sidebar, uint32_t topbar,
                                                                  uint8_t* dst) {
    // Chroma blocks straddle the bars' edges: the whole frame is composed in BGRX and
    // converted, as without a kept frame.
    const int sb = static_cast<int>(sidebar);
    const int tb = static_cast<int>(topbar);
    const int w = width_ + 2 * sb;
    const int h = height_ + 2 * tb;
    const int stride = w * kBytesPerPixel;
    // Zeroed scratch gives black bars once converted.
    scratch_.assign(static_cast<size_t>(stride) * h, 0);
    const uint8_t* pixels = backend_->Pixels();
    for (int row = 0; row < height_; ++row) {
        std::memcpy(scratch_.data() + static_cast<size_t>(row + tb) * stride + sb * kBytesPerPixel,
                    pixels + static_cast<size_t>(row) * backend_->Stride(),
                    static_cast<size_t>(width_) * kBytesPerPixel);
    }
    CaptureCursor c;
    DrawnPointer pointer;
    if (backend_->GetCursor(c) && c.pixels != nullptr) {
        pointer.x = sb - area.x + c.x - c.xhot;
        pointer.y = tb - area.y + c.y - c.yhot;
        pointer.serial = c.serial;
        // The box is reported aligned and clipped like a drawn patch, so block maps and erasing
        // treat it the same way.
        pointer.box = AlignToBlocks({pointer.x, pointer.y, c.width, c.height}, w, h);
        BlendCursor(c, sb - area.x + c.x - c.xhot, tb - area.y + c.y - c.yhot, scratch_.data(),
                    stride, w, h);
    }
    const Planes out(dst, w, h);
    // The whole frame is converted at once, bars included, so no chroma sample mixes kept and new
    // data.
    libyuv::ARGBToI420(scratch_.data(), stride, out.y, out.w, out.u, out.cw, out.v, out.cw, w, h);
    return pointer;
}
