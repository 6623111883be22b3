#include "tray/SelectorGeometry.h"

#include <algorithm>
#include <cmath>

namespace selector {

Hit HitTest(int x, int y, int w, int h) {
    // Horizontal code a: 1 at the left edge, 5 at the right; vertical code b: 7 at the top,
    // 3 at the bottom. Their mean indexes the table; a lone code stands for itself, and
    // top left (1 + 7) is lifted to 9 so that it lands on the last entry.
    int a = x <= kPressMargin ? 1 : (x >= w - kPressMargin ? 5 : 0);
    int b = y <= kPressMargin ? 7 : (y >= h - kPressMargin ? 3 : 0);
    if (a == 0) {
        a = b;
    }
    if (b == 0) {
        b = a;
    }
    if (a == 1 && b == 7) {
        a = 9;
    }
    return static_cast<Hit>((a + b) / 2);
}

Size ApplyAspect(Size window, float aspect, int caption) {
    if (aspect == 0.0f) {
        return window;
    }
    const int inner = window.width - 2 * kBorder;
    // In single precision, as the field is: 640 ÷ 16/9 is then 360, not 359.99...
    const float tall = std::trunc(static_cast<float>(inner) / aspect);
    return {2 * kBorder + inner, caption + 2 * kBorder + static_cast<int>(tall)};
}

std::optional<Size> VideoModeSize(Size window, float aspect) {
    if (window.width <= kVideoModeWidth || aspect == 0.0f) {
        return std::nullopt;
    }
    const float tall = std::trunc(static_cast<float>(kVideoModeWidth) / aspect);
    return Size{kVideoModeWidth, static_cast<int>(tall)};
}

Rect SharedPortion(const Rect& window, int caption) {
    return {window.left + kBorder, window.top + kBorder + caption, window.right - kBorder,
            window.bottom - kBorder};
}

Rect Hollow(int w, int h, int caption) {
    return {kBorder, kBorder + caption, w - kBorder, h - kBorder};
}

std::optional<Rect> SnapPlacement(Rect r, const Rect& d, int caption) {
    if (r.Width() <= kMinSnapSize || r.Height() <= kMinSnapSize) {
        return std::nullopt;
    }
    // Keep the band and borders on the desktop.
    if (r.top < d.top) {
        r.top = d.top + caption + kBorder;
    }
    if (r.left < d.left) {
        r.left = d.left + kBorder;
    }
    if (r.right > d.right) {
        r.right = d.right - kBorder;
    }
    if (r.bottom > d.bottom) {
        r.bottom = d.bottom - kBorder;
    }
    return Rect{r.left - kBorder, r.top - kBorder - caption, r.right + kBorder, r.bottom + kBorder};
}

Rect DragRect(const Rect& start, Hit hit, int dx, int dy, int caption) {
    Rect r = start;
    if (hit == Hit::Move) {
        return {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
    }
    const bool left = hit == Hit::Left || hit == Hit::TopLeft || hit == Hit::BottomLeft;
    const bool right = hit == Hit::Right || hit == Hit::TopRight || hit == Hit::BottomRight;
    const bool top = hit == Hit::Top || hit == Hit::TopLeft || hit == Hit::TopRight;
    const bool bottom = hit == Hit::Bottom || hit == Hit::BottomLeft || hit == Hit::BottomRight;
    const int minW = 2 * kBorder + 1;
    const int minH = caption + 2 * kBorder + 1;
    if (left) {
        r.left = std::min(start.left + dx, start.right - minW);
    }
    if (right) {
        r.right = std::max(start.right + dx, start.left + minW);
    }
    if (top) {
        r.top = std::min(start.top + dy, start.bottom - minH);
    }
    if (bottom) {
        r.bottom = std::max(start.bottom + dy, start.top + minH);
    }
    return r;
}

} // namespace selector
