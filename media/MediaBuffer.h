#pragma once

#include <cstdint>
#include <memory>

// The record every pipeline stage hands on: raw frames, PCM, encoded units, muxed output.
// A buffer belongs to one stage at a time; it has no lock of its own.
struct MediaBuffer {
    uint32_t length = 0;   // bytes of data in use
    uint32_t capacity = 0; // bytes allocated in data
    uint32_t time = 0;     // 90 kHz ticks; meaning depends on the buffer's role
    std::unique_ptr<uint8_t[]> data;

    // `size` bytes, not cleared: a large pool costs no resident memory until it is filled.
    static std::unique_ptr<MediaBuffer> Create(uint32_t size) {
        auto b = std::make_unique<MediaBuffer>();
        b->capacity = size;
        b->data = std::make_unique_for_overwrite<uint8_t[]>(size);
        return b;
    }
};

using MediaBufferPtr = std::unique_ptr<MediaBuffer>;
