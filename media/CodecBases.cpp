/*
 * The base video codec, audio codec and empty muxer copy bytes through unchanged. They copy at
 * most the output's capacity, so the output length can be shorter than the input's.
 */
#include "media/CAudioCodec.h"
#include "media/CMuxer.h"
#include "media/CVideoCodec.h"

#include <algorithm>
#include <cstring>

bool CEmptyCodec::EncodeFrame(MediaBuffer& input, MediaBuffer& output) {
    // Never write past the output: a pass-through frame larger than it is cut.
    const uint32_t n = std::min(input.length, output.capacity);
    std::memcpy(output.data.get(), input.data.get(), n);
    output.length = n;
    output.time = input.time;
    return true;
}

bool CAudioCodec::Encode(MediaBuffer& input, MediaBuffer& output) {
    const uint32_t n = std::min(input.length, output.capacity);
    std::memcpy(output.data.get(), input.data.get(), n);
    output.length = n;
    output.time = input.time;
    return true;
}

void CEmptyMuxer::WriteSample(const MediaBuffer& buffer) {
    if (output == nullptr) {
        return;
    }
    const uint32_t n = std::min(buffer.length, output->capacity);
    std::memcpy(output->data.get(), buffer.data.get(), n);
    // The muxer copies no time, unlike both codecs.
    output->length = n;
}
