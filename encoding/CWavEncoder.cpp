#include "encoding/CWavEncoder.h"

#include <cstring>

namespace {
void Put32(uint8_t* p, uint32_t x) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(x >> (8 * i));
    }
}
void Put16(uint8_t* p, uint32_t x) {
    p[0] = static_cast<uint8_t>(x);
    p[1] = static_cast<uint8_t>(x >> 8);
}
} // namespace

bool CWavEncoder::Init(uint32_t rate) {
    if (rate == 0) {
        return false;
    }
    constexpr uint32_t kChannels = 2;
    constexpr uint32_t kBits = 16;
    // The data chunk announces the largest whole number of sample frames whose RIFF size
    // (the data plus the 36 header bytes after the RIFF size) stays a positive 32-bit
    // number: GStreamer clips larger sizes with a warning, ffmpeg warns on 0xFFFFFFFF, and
    // readers that take the field as signed would see a negative size.
    constexpr uint32_t kData = (0x7FFFFFFFu - 36) & ~3u;
    header.assign(kHeaderBytes, 0);
    uint8_t* p = header.data();
    std::memcpy(p, "RIFF", 4);
    Put32(p + 4, kData + 36);
    std::memcpy(p + 8, "WAVEfmt ", 8);
    Put32(p + 16, 16);
    Put16(p + 20, 1); // PCM
    Put16(p + 22, kChannels);
    Put32(p + 24, rate);
    Put32(p + 28, rate * kChannels * kBits / 8);
    Put16(p + 32, kChannels * kBits / 8);
    Put16(p + 34, kBits);
    std::memcpy(p + 36, "data", 4);
    Put32(p + 40, kData);
    return true;
}

bool CWavEncoder::Encode(const uint8_t* pcm, uint32_t bytes, std::vector<uint8_t>& out) {
    out.insert(out.end(), pcm, pcm + bytes);
    return true;
}
