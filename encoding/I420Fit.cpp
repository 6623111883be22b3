/*
 * Computes an aspect-kept, centred place for an I420 picture and scales a packed I420 frame into
 * it with libyuv, painting the bars first. FitI420 calls FitInside, so both agree where the
 * picture lands; its plane offsets and strides assume tightly packed planes with even sides.
 */
#include "encoding/I420Fit.h"

#include <libyuv/scale.h>

#include <algorithm>
#include <cstring>

I420Place FitInside(uint32_t srcW, uint32_t srcH, uint32_t dstW, uint32_t dstH) {
    I420Place full{0, 0, dstW, dstH};
    if (srcW == 0 || srcH == 0) {
        return full;
    }
    // 64 bits: sides up to kMaxFrameSide multiply without wrapping.
    const uint64_t wideCross = static_cast<uint64_t>(srcW) * dstH;
    const uint64_t highCross = static_cast<uint64_t>(srcH) * dstW;
    uint32_t w = dstW;
    uint32_t h = dstH;
    // Comparing srcW·dstH with srcH·dstW compares the aspect ratios without dividing: 1920×1080
    // into 720×576 gives 1105920 > 777600, so the source is wider and the height becomes
    // 1080·720/1920 = 405.
    if (wideCross > highCross) {
        h = static_cast<uint32_t>(static_cast<uint64_t>(srcH) * dstW / srcW);
    } else if (wideCross < highCross) {
        w = static_cast<uint32_t>(static_cast<uint64_t>(srcW) * dstH / srcH);
    }
    // 405 rounds down to 404; the floor of 2 keeps a side non-zero for extreme shapes.
    w = std::max(2u, w & ~1u);
    h = std::max(2u, h & ~1u);
    // In the example 576−404 = 172 exceeds 576/64 = 9, so bars stay and the top offset is
    // (172/2)&~1 = 86.
    if (dstW - w <= dstW / 64 && dstH - h <= dstH / 64) {
        return full;
    }
    return I420Place{((dstW - w) / 2) & ~1u, ((dstH - h) / 2) & ~1u, w, h};
}

void FitI420(const uint8_t* src, uint32_t srcW, uint32_t srcH, uint8_t* dst, uint32_t dstW,
             uint32_t dstH, uint8_t barY, uint8_t barU, uint8_t barV) {
    const I420Place at = FitInside(srcW, srcH, dstW, dstH);
    const size_t lumaBytes = static_cast<size_t>(dstW) * dstH;
    const size_t chromaBytes = static_cast<size_t>(dstW / 2) * (dstH / 2);
    uint8_t* dy = dst;
    uint8_t* du = dy + lumaBytes;
    uint8_t* dv = du + chromaBytes;
    // Bars are painted only when the place leaves some of the frame uncovered.
    if (at.width != dstW || at.height != dstH) {
        std::memset(dy, barY, lumaBytes);
        std::memset(du, barU, chromaBytes);
        std::memset(dv, barV, chromaBytes);
    }
    const uint8_t* sy = src;
    const uint8_t* su = sy + static_cast<size_t>(srcW) * srcH;
    const uint8_t* sv = su + static_cast<size_t>(srcW / 2) * (srcH / 2);
    const int dstStride = static_cast<int>(dstW);
    const size_t lumaAt = static_cast<size_t>(at.y) * dstW + at.x;
    const size_t chromaAt = static_cast<size_t>(at.y / 2) * (dstW / 2) + at.x / 2;
    libyuv::I420Scale(sy, static_cast<int>(srcW), su, static_cast<int>(srcW / 2), sv,
                      static_cast<int>(srcW / 2), static_cast<int>(srcW), static_cast<int>(srcH),
                      dy + lumaAt, dstStride, du + chromaAt, dstStride / 2, dv + chromaAt,
                      dstStride / 2, static_cast<int>(at.width), static_cast<int>(at.height),
                      libyuv::kFilterBox);
}
