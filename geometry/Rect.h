#pragma once

#include <cstdint>

// A screen rectangle; right and bottom are exclusive. Plain geometry that every layer may
// use (settings, capture, the selector, the platform layer): it depends on nothing.
struct Rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    int32_t Width() const { return right - left; }
    int32_t Height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};
