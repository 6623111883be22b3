#pragma once

#include "geometry/Rect.h"

#include <optional>

// The screen-portion frame's arithmetic, free of any window system so tests can call it.
// Rectangles are screen rectangles (right and bottom exclusive); sizes and positions are in
// the frame's own pixels (logical pixels on a scaled screen).
namespace selector {

constexpr int kBorder = 5;           // frame thickness
constexpr int kInitialSize = 640;    // a new frame is 640 × 640 at (0, 0)
constexpr int kMinSnapSize = 100;    // a snap target must be larger than this both ways
constexpr int kVideoModeWidth = 640; // video mode shrinks wider frames to this width
constexpr int kSnapProbeOffset = 20; // the snap looks this far below the cursor
constexpr int kPressMargin = 5;      // presses this close to an edge resize

// What a left press does: the order is the hit-test table's (index 0 moves).
enum class Hit { Move, Left, BottomLeft, Bottom, BottomRight, Right, TopRight, Top, TopLeft };

// The press at (x, y), relative to the frame's top left, in a frame w × h.
Hit HitTest(int x, int y, int w, int h);

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// The size rule: with a non-zero aspect the width stays and the height follows the inside's
// width (window width − 10) divided by the aspect, truncated, plus the band and borders.
Size ApplyAspect(Size window, float aspect, int caption);

// SetVideoMode's rule: a frame wider than 640 with a fixed aspect becomes 640 × 640 ÷ aspect;
// nullopt when the size stays.
std::optional<Size> VideoModeSize(Size window, float aspect);

// The shared part of a frame at `window` (screen coordinates): inside the borders, below the band.
Rect SharedPortion(const Rect& window, int caption);

// The inner (hollow) rectangle of a w × h frame in frame coordinates; the frame's shape is
// the whole frame minus this.
Rect Hollow(int w, int h, int caption);

// Where the frame goes so that its shared portion is `target` clipped to `desktop`;
// nullopt when the target is 100 pixels or less either way (the frame stays).
std::optional<Rect> SnapPlacement(Rect target, const Rect& desktop, int caption);

// The frame's rectangle while it is dragged by hand from `start`: the pointer has moved by
// (dx, dy) since the press; the dragged edges follow it, never closer than to leave the
// borders and band (width >= 2 × border + 1, height >= caption + 2 × border + 1).
Rect DragRect(const Rect& start, Hit hit, int dx, int dy, int caption);

} // namespace selector
