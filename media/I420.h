#pragma once

#include <cstdint>

// The largest frame side any stage is set up for (the encoder's level allows far less);
// sizes past it are refused rather than allocated.
constexpr uint64_t kMaxFrameSide = 8192;

// Bytes of one I420 frame of w × h: the luma plane, then two chroma planes of half the
// width and half the height, rounded up for odd sides as libyuv and x264 write them.
// 64 bits, so no 32-bit size can wrap.
constexpr uint64_t I420FrameBytes(uint32_t w, uint32_t h) {
    return static_cast<uint64_t>(w) * h +
           2 * ((static_cast<uint64_t>(w) + 1) / 2) * ((static_cast<uint64_t>(h) + 1) / 2);
}
