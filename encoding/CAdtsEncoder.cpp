/*
 * Gathers PCM into codec-sized input frames and appends each encoded AAC frame to the caller's
 * output. Init must run first, because it sizes both buffers from the codec.
 */
#include "encoding/CAdtsEncoder.h"

#include <algorithm>
#include <cstring>

bool CAdtsEncoder::Init(uint32_t rate) {
    DeviceProfile profile{};
    profile.audiotype = 1;
    profile.samplerate = rate;
    profile.samplesize = 16;
    profile.audiobitrate = kBitrate;
    if (!codec.Init(profile)) {
        return false;
    }
    input = MediaBuffer::Create(codec.GetInputFrameBytes());
    frame = MediaBuffer::Create(codec.GetMaxFrameSize());
    return true;
}

bool CAdtsEncoder::Encode(const uint8_t* pcm, uint32_t bytes, std::vector<uint8_t>& out) {
    if (!input) {
        return false;
    }
    uint32_t done = 0;
    while (done < bytes) {
        // A partial frame stays in `input` between calls and is completed by the next call's
        // bytes.
        const uint32_t n = std::min(bytes - done, input->capacity - input->length);
        std::memcpy(input->data.get() + input->length, pcm + done, n);
        input->length += n;
        done += n;
        // Only a full frame is encoded. For example, if the codec asks for 4096 bytes, two
        // 3000-byte calls encode once and keep 1904 bytes.
        if (input->length == input->capacity) {
            codec.Encode(*input, *frame);
            out.insert(out.end(), frame->data.get(), frame->data.get() + frame->length);
            input->length = 0;
        }
    }
    return true;
}
