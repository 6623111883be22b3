#include "platform/portal/CursorMeta.h"

#include <gtest/gtest.h>

#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <cstring>
#include <vector>

namespace {

// A cursor metadata block as a compositor lays it out: the cursor header, then the bitmap
// header at `bitmapOffset`, then the pixels at the bitmap's own `offset`. The vector is
// always big enough for everything the headers describe; what differs between cases is the
// size the block is declared to have, which is all a reader may trust.
struct Block {
    std::vector<uint8_t> bytes;

    Block(uint32_t bitmapOffset, uint32_t w, uint32_t h, int32_t stride, uint32_t pixelsOffset)
        : bytes(4096, 0) {
        spa_meta_cursor cursor{};
        cursor.id = 7;
        cursor.position = {100, 50};
        cursor.hotspot = {1, 1};
        cursor.bitmap_offset = bitmapOffset;
        std::memcpy(bytes.data(), &cursor, sizeof cursor);
        spa_meta_bitmap bitmap{};
        bitmap.format = SPA_VIDEO_FORMAT_BGRA;
        bitmap.size = {w, h};
        bitmap.stride = stride;
        bitmap.offset = pixelsOffset;
        if (bitmapOffset + sizeof bitmap <= bytes.size()) {
            std::memcpy(bytes.data() + bitmapOffset, &bitmap, sizeof bitmap);
        }
        // Opaque white pixels wherever a reader might look.
        for (size_t i = bitmapOffset + sizeof bitmap; i < bytes.size(); ++i) {
            bytes[i] = 0xFF;
        }
    }
};

constexpr uint32_t kHead = sizeof(spa_meta_cursor);
constexpr uint32_t kBitmapHead = sizeof(spa_meta_bitmap);

TEST(CursorMeta, ShapeIsReadOnlyWhenItFitsTheDeclaredBlock) {
    struct Case {
        const char* name;
        Block block;
        size_t declared;
        bool shape;
    };
    const size_t whole2x2 = kHead + kBitmapHead + 2 * 8;
    const Case cases[] = {
        {"a 2x2 shape that fits", Block(kHead, 2, 2, 8, kBitmapHead), whole2x2, true},
        {"padded rows that fit", Block(kHead, 2, 2, 12, kBitmapHead), whole2x2 + 4, true},
        {"bitmap header past the block", Block(kHead + 64, 2, 2, 8, kBitmapHead), kHead + 64,
         false},
        {"bitmap header cut by the block's end", Block(kHead, 2, 2, 8, kBitmapHead),
         kHead + kBitmapHead - 1, false},
        {"last row cut by the block's end", Block(kHead, 2, 2, 8, kBitmapHead), whole2x2 - 1,
         false},
        {"pixels far past the block", Block(kHead, 2, 2, 8, 2048), whole2x2, false},
        {"rows that overlap", Block(kHead, 4, 2, 4, kBitmapHead), 4096, false},
        {"rows running backwards", Block(kHead, 2, 2, -800, kBitmapHead + 800), 4096, false},
        {"a 256x256 shape in a small block", Block(kHead, 256, 256, 0, kBitmapHead), 1024, false},
    };
    for (const Case& c : cases) {
        ScreenPointer pointer;
        ASSERT_TRUE(ReadCursorMeta(c.block.bytes.data(), c.declared, pointer)) << c.name;
        // The position is in the header, which fits in every case.
        EXPECT_TRUE(pointer.visible) << c.name;
        EXPECT_EQ(pointer.x, 100) << c.name;
        EXPECT_EQ(pointer.y, 50) << c.name;
        if (c.shape) {
            EXPECT_EQ(pointer.width, 2) << c.name;
            EXPECT_EQ(pointer.height, 2) << c.name;
            EXPECT_EQ(pointer.pixels, std::vector<uint8_t>(16, 0xFF)) << c.name;
            EXPECT_EQ(pointer.serial, 1u) << c.name;
        } else {
            EXPECT_EQ(pointer.width, 0) << c.name;
            EXPECT_TRUE(pointer.pixels.empty()) << c.name;
            EXPECT_EQ(pointer.serial, 0u) << c.name;
        }
    }
}

TEST(CursorMeta, ABlockTooSmallForTheHeaderSaysNothing) {
    const Block block(kHead, 2, 2, 8, kBitmapHead);
    ScreenPointer pointer;
    EXPECT_FALSE(ReadCursorMeta(block.bytes.data(), kHead - 1, pointer));
    EXPECT_FALSE(pointer.visible);
    EXPECT_FALSE(ReadCursorMeta(nullptr, 4096, pointer));
}

TEST(CursorMeta, AHiddenCursorKeepsItsShape) {
    const Block block(kHead, 2, 2, 8, kBitmapHead);
    ScreenPointer pointer;
    ASSERT_TRUE(ReadCursorMeta(block.bytes.data(), block.bytes.size(), pointer));
    Block hidden(kHead, 2, 2, 8, kBitmapHead);
    const uint32_t noId = 0;
    std::memcpy(hidden.bytes.data() + offsetof(spa_meta_cursor, id), &noId, sizeof noId);
    ASSERT_TRUE(ReadCursorMeta(hidden.bytes.data(), hidden.bytes.size(), pointer));
    EXPECT_FALSE(pointer.visible);
    EXPECT_EQ(pointer.width, 2);
}

} // namespace
