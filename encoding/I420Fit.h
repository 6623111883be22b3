#pragma once

#include <cstdint>

// Where a picture of srcW × srcH goes inside a frame of dstW × dstH when scaled to fit with
// its shape kept: centred, every side and offset even (I420's chroma is halved both ways).
// A shape within 1/64 of the frame's on both sides fills the frame, slightly stretched,
// rather than leaving a bar of a pixel or two.
struct I420Place {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};
I420Place FitInside(uint32_t srcW, uint32_t srcH, uint32_t dstW, uint32_t dstH);

// Scales the I420 picture `src` (planes packed one after the other, srcW × srcH) into `dst`
// (packed, dstW × dstH) at FitInside's place; the bars around it get the colour
// (barY, barU, barV). All four sides even and non-zero.
void FitI420(const uint8_t* src, uint32_t srcW, uint32_t srcH, uint8_t* dst, uint32_t dstW,
             uint32_t dstH, uint8_t barY, uint8_t barU, uint8_t barV);
