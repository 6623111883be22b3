// The frame's arithmetic: which press moves or sizes, the size rule, the snap placement.

#include "tray/SelectorGeometry.h"

#include <gtest/gtest.h>
#include <optional>

namespace {

using selector::Hit;
using selector::Size;

// One press at (x, y) in a frame w × h, and the part of the frame it should grab.
struct Press {
    int x, y, w, h;
    Hit expected;
};

// The table shows a left margin of six pixels (x 0 to 5) but a right one of five (x 635 to 639 in
// 640), and the same for top and bottom. Where a narrow frame's margins overlap, the left and top
// tests win: in 10 wide, x = 4 is Left although it also lies within five pixels of the right.
TEST(SelectorGeometry, PressesPickTheEdgeCornerOrMove) {
    const Press presses[] = {
        // A usual frame, 640 × 400: the edges and corners within 5 pixels, the band moves.
        {0, 200, 640, 400, Hit::Left},
        {5, 200, 640, 400, Hit::Left},
        {6, 200, 640, 400, Hit::Move},
        {634, 200, 640, 400, Hit::Move},
        {635, 200, 640, 400, Hit::Right},
        {639, 200, 640, 400, Hit::Right},
        {320, 0, 640, 400, Hit::Top},
        {320, 5, 640, 400, Hit::Top},
        {320, 6, 640, 400, Hit::Move},
        {320, 20, 640, 400, Hit::Move},
        {320, 394, 640, 400, Hit::Move},
        {320, 395, 640, 400, Hit::Bottom},
        {320, 399, 640, 400, Hit::Bottom},
        {0, 0, 640, 400, Hit::TopLeft},
        {5, 5, 640, 400, Hit::TopLeft},
        {639, 0, 640, 400, Hit::TopRight},
        {635, 5, 640, 400, Hit::TopRight},
        {0, 399, 640, 400, Hit::BottomLeft},
        {5, 395, 640, 400, Hit::BottomLeft},
        {639, 399, 640, 400, Hit::BottomRight},
        {635, 395, 640, 400, Hit::BottomRight},
        {3, 20, 640, 400, Hit::Left},
        // Frames about 10 pixels across: left and top win where both margins overlap.
        {5, 5, 10, 10, Hit::TopLeft},
        {6, 6, 10, 10, Hit::BottomRight},
        {4, 6, 10, 10, Hit::BottomLeft},
        {6, 4, 10, 10, Hit::TopRight},
        {5, 5, 9, 9, Hit::TopLeft},
        {6, 6, 11, 11, Hit::BottomRight},
        {6, 6, 12, 12, Hit::Move},
        {6, 3, 12, 40, Hit::Top},
        {3, 30, 10, 40, Hit::Left},
        {7, 30, 10, 40, Hit::Right},
    };
    for (const Press& p : presses) {
        EXPECT_EQ(selector::HitTest(p.x, p.y, p.w, p.h), p.expected)
            << "press at " << p.x << "," << p.y << " in " << p.w << "x" << p.h;
    }
}

// One frame size, an aspect (0 for free proportions) and a caption height, and the size the rule
// should give.
struct SizeCase {
    Size window;
    float aspect;
    int caption;
    Size expected;
};

// The height follows caption + 10 + (width − 10) ÷ aspect, truncated. For example 640 wide at 4/3
// with a caption of 20: 630 ÷ 4/3 = 472.5 → 472, plus 30 gives 502. At 11 wide the quotient 1 ÷
// 16/9 truncates to 0, leaving only the borders and band.
TEST(SelectorGeometry, TheSizeRuleKeepsTheWidthAndSetsTheHeight) {
    const SizeCase cases[] = {
        // A new frame with 4/3: 640 wide, 472 + 10 + caption high.
        {{640, 640}, 4.0f / 3.0f, 20, {640, 502}},
        {{640, 640}, 4.0f / 3.0f, 31, {640, 513}},
        // 630 ÷ 16/9 = 354.375, truncated.
        {{640, 640}, 16.0f / 9.0f, 24, {640, 388}},
        {{1000, 300}, 16.0f / 9.0f, 20, {1000, 586}},
        {{11, 500}, 16.0f / 9.0f, 20, {11, 30}},
        // Free proportions leave any size alone.
        {{640, 640}, 0.0f, 20, {640, 640}},
        {{333, 77}, 0.0f, 20, {333, 77}},
    };
    for (const SizeCase& c : cases) {
        EXPECT_EQ(selector::ApplyAspect(c.window, c.aspect, c.caption), c.expected)
            << c.window.width << "x" << c.window.height << " aspect " << c.aspect;
    }
}

// A fixed-aspect frame wider than 640 is given 640 × (640 ÷ aspect). That raw size still counts as
// a window size, so the size rule runs again on it: 640 ÷ 16/9 = 360, then 630 ÷ 16/9 → 354, plus
// 10 and the caption of 22.
TEST(SelectorGeometry, VideoModeShrinksWideFramesWithAFixedAspect) {
    const int caption = 22;
    struct Case {
        Size window;
        float aspect;
        std::optional<Size> resized; // 640 × 640 ÷ aspect
        std::optional<Size> settled; // after the size rule that the resize triggers
    };
    const Case cases[] = {
        {{1280, 740}, 16.0f / 9.0f, Size{640, 360}, Size{640, 354 + 10 + caption}},
        {{641, 900}, 4.0f / 3.0f, Size{640, 480}, Size{640, 472 + 10 + caption}},
        {{640, 900}, 16.0f / 9.0f, std::nullopt, std::nullopt}, // not wider than 640
        {{1280, 740}, 0.0f, std::nullopt, std::nullopt},        // free proportions stay
    };
    for (const Case& c : cases) {
        const std::optional<Size> resized = selector::VideoModeSize(c.window, c.aspect);
        EXPECT_EQ(resized, c.resized) << c.window.width << " wide, aspect " << c.aspect;
        // The second step runs only when a resize is expected; the nullopt cases have nothing to
        // settle.
        if (resized && c.settled) {
            EXPECT_EQ(selector::ApplyAspect(*resized, c.aspect, caption), *c.settled);
        }
    }
}

// The inside sits 5 in from each side and 5 + caption below the top: 50 + 5 + 20 = 75. Hollow
// gives the same inside in the frame's own coordinates.
TEST(SelectorGeometry, TheSharedPortionIsInsideBordersAndBelowTheBand) {
    EXPECT_EQ(selector::SharedPortion({100, 50, 740, 552}, 20), (Rect{105, 75, 735, 547}));
    EXPECT_EQ(selector::Hollow(640, 502, 20), (Rect{5, 25, 635, 497}));
}

struct SnapCase {
    const char* what;
    Rect target;
    Rect desktop;
    std::optional<Rect> frame;
};

// The frame is the target grown by 5 on each side plus the caption above, then cut to the desktop.
// Targets 100 wide or high, or inside out, give no placement. For example, a top of −40 grows to
// −65 and is cut to 0.
TEST(SelectorGeometry, SnapPlacesTheFrameSoItsInsideIsTheTargetClippedToTheDesktop) {
    const Rect hd{0, 0, 1920, 1080};
    const int caption = 20;
    const SnapCase cases[] = {
        {"1024x768 window", {200, 150, 1224, 918}, hd, Rect{195, 125, 1229, 923}},
        {"101x101 window", {10, 40, 111, 141}, hd, Rect{5, 15, 116, 146}},
        {"100 wide", {0, 0, 100, 500}, hd, std::nullopt},
        {"100 high", {0, 0, 500, 100}, hd, std::nullopt},
        {"inside out", {500, 500, 400, 400}, hd, std::nullopt},
        {"above the top", {300, -40, 900, 500}, hd, Rect{295, 0, 905, 505}},
        {"left of the left", {-30, 200, 700, 600}, hd, Rect{0, 175, 705, 605}},
        {"past the right", {1500, 200, 2000, 600}, hd, Rect{1495, 175, 1920, 605}},
        {"below the bottom", {100, 700, 800, 1200}, hd, Rect{95, 675, 805, 1080}},
        {"over every side", {-10, -10, 1100, 800}, {0, 0, 1024, 768}, Rect{0, 0, 1024, 768}},
        // A window exactly the desktop's size is not clipped: the band lies above the top.
        {"the whole desktop", hd, hd, Rect{-5, -25, 1925, 1085}},
    };
    for (const SnapCase& c : cases) {
        const std::optional<Rect> frame = selector::SnapPlacement(c.target, c.desktop, caption);
        EXPECT_EQ(frame, c.frame) << c.what;
        // The inside is compared with the target only when the target lies wholly on the desktop,
        // because clipping moves the frame's edges off the target.
        if (frame && c.target.left >= c.desktop.left && c.target.top >= c.desktop.top &&
            c.target.right <= c.desktop.right && c.target.bottom <= c.desktop.bottom) {
            EXPECT_EQ(selector::SharedPortion(*frame, caption), c.target) << c.what;
        }
    }
}

// Move shifts all four edges. A side drag ignores the other axis, which is why 999 changes
// nothing. The smallest frame is 11 × 31, that is 2 × 5 + 1 wide and 2 × 5 + 20 + 1 high. So Left
// by 700 stops at 740 − 11 = 729, and Top stops at 600 − 31 = 569.
TEST(SelectorGeometry, DraggingByHandMovesOrSizesTheGrabbedEdges) {
    const Rect start{100, 100, 740, 600};
    const int caption = 20;
    struct Case {
        Hit hit;
        int dx, dy;
        Rect expected;
    };
    const Case cases[] = {
        {Hit::Move, 10, -20, {110, 80, 750, 580}},
        {Hit::Right, 50, 999, {100, 100, 790, 600}},
        {Hit::Bottom, 999, -30, {100, 100, 740, 570}},
        {Hit::TopLeft, -10, -10, {90, 90, 740, 600}},
        {Hit::TopRight, 10, 10, {100, 110, 750, 600}},
        {Hit::BottomLeft, 10, 10, {110, 100, 740, 610}},
        {Hit::BottomRight, -40, -40, {100, 100, 700, 560}},
        // Never smaller than the borders and the band.
        {Hit::Left, 700, 0, {729, 100, 740, 600}},
        {Hit::Top, 0, 999, {100, 569, 740, 600}},
        {Hit::BottomRight, -999, -999, {100, 100, 111, 131}},
    };
    // The Hit is printed as its number, since no stream operator for it appears here.
    for (const Case& c : cases) {
        EXPECT_EQ(selector::DragRect(start, c.hit, c.dx, c.dy, caption), c.expected)
            << static_cast<int>(c.hit) << " by " << c.dx << "," << c.dy;
    }
}

} // namespace
