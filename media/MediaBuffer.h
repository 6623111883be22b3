#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// The record every pipeline stage hands on: raw frames, PCM, encoded units, muxed output.
// A buffer belongs to one stage at a time; it has no lock of its own.
struct MediaBuffer {
    uint32_t length = 0;   // bytes of data in use
    uint32_t capacity = 0; // bytes allocated in data
    uint32_t time = 0;     // 90 kHz ticks; meaning depends on the buffer's role
    std::unique_ptr<uint8_t[]> data;
    // Raw video frames only. `sequence`: the source's frame count, from 1 (0: unknown).
    // `sameBlocks`: one byte per 16 × 16 block of the frame, row by row, nonzero where the
    // block equals the one in the source's frame `sequence` − 1; empty when not known.
    uint64_t sequence = 0;
    std::vector<uint8_t> sameBlocks;
    // Raw video frames only: the capture's tag for what it last wrote into `data`, so that a
    // buffer coming back to it needs only what changed; 0 after anyone else writes `data`.
    uint64_t contentTag = 0;

    // `size` bytes, not cleared: a large pool costs no resident memory until it is filled.
    static std::unique_ptr<MediaBuffer> Create(uint32_t size) {
        auto b = std::make_unique<MediaBuffer>();
        b->capacity = size;
        b->data = std::make_unique_for_overwrite<uint8_t[]>(size);
        return b;
    }
};

using MediaBufferPtr = std::unique_ptr<MediaBuffer>;
