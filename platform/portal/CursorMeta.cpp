/*
 * Decodes a PipeWire SPA cursor meta block into ScreenPointer. Position and visibility are set on
 * each valid call; a new premultiplied BGRA shape is written only when a bitmap is present and
 * fits inside the block. serial rises only in that case, and false comes back only for a null or
 * too-small block.
 */
#include "platform/portal/CursorMeta.h"

#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr int kMaxCursorSide = 256;

bool IsRgbOrder(uint32_t format) {
    return format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA;
}

} // namespace

bool ReadCursorMeta(const void* data, size_t size, ScreenPointer& pointer) {
    const auto* block = static_cast<const uint8_t*>(data);
    spa_meta_cursor cursor;
    if (data == nullptr || size < sizeof cursor) {
        return false;
    }
    // The meta is copied out rather than cast, so the block needs no particular alignment.
    std::memcpy(&cursor, block, sizeof cursor);
    if (!spa_meta_cursor_is_valid(&cursor)) {
        pointer.visible = false;
        return true;
    }
    pointer.visible = true;
    pointer.x = cursor.position.x;
    pointer.y = cursor.position.y;
    const uint64_t bitmapAt = cursor.bitmap_offset;
    // bitmap_offset counts from the start of the cursor meta. An offset inside the cursor header,
    // 0 included, means no bitmap is read.
    if (bitmapAt < sizeof cursor || bitmapAt + sizeof(spa_meta_bitmap) > size) {
        return true; // position only: the shape stays
    }
    spa_meta_bitmap bitmap;
    std::memcpy(&bitmap, block + bitmapAt, sizeof bitmap);
    const int w = static_cast<int>(bitmap.size.width);
    const int h = static_cast<int>(bitmap.size.height);
    if (w <= 0 || h <= 0 || w > kMaxCursorSide || h > kMaxCursorSide ||
        bitmap.offset < sizeof bitmap) {
        return true;
    }
    // A stride of 0 means rows packed at 4 bytes per pixel. A stride shorter than that, or a
    // negative one, is refused below.
    const int64_t stride = bitmap.stride != 0 ? bitmap.stride : int64_t{w} * 4;
    const uint64_t pixelsAt = bitmapAt + bitmap.offset;
    if (stride < int64_t{w} * 4 ||
        pixelsAt + static_cast<uint64_t>(stride) * (h - 1) + uint64_t{4} * w > size) {
        return true; // a shape that does not fit its block is not read
    }
    const uint8_t* src = block + pixelsAt;
    pointer.width = w;
    pointer.height = h;
    pointer.xhot = cursor.hotspot.x;
    pointer.yhot = cursor.hotspot.y;
    pointer.pixels.resize(static_cast<size_t>(w) * h * 4);
    uint8_t* dst = pointer.pixels.data();
    const bool rgb = IsRgbOrder(bitmap.format);
    for (int row = 0; row < h; ++row) {
        const uint8_t* s = src + static_cast<size_t>(row) * static_cast<size_t>(stride);
        for (int col = 0; col < w; ++col, s += 4, dst += 4) {
            // Straight alpha in; premultiplied B, G, R, A out.
            const unsigned a = s[3];
            // Any format other than RGBx or RGBA is read as B, G, R in memory.
            const uint8_t b = rgb ? s[2] : s[0];
            const uint8_t r = rgb ? s[0] : s[2];
            // (c * a + 127) / 255 rounds to the nearest value: c 200 with a 128 gives 100.
            dst[0] = static_cast<uint8_t>((b * a + 127) / 255);
            dst[1] = static_cast<uint8_t>((s[1] * a + 127) / 255);
            dst[2] = static_cast<uint8_t>((r * a + 127) / 255);
            dst[3] = static_cast<uint8_t>(a);
        }
    }
    ++pointer.serial;
    return true;
}
