/*
 * Swaps the two bytes of every 16-bit sample into big-endian order and drops an odd trailing byte:
 * 5 bytes append 4.
 */
#include "encoding/CL16Encoder.h"

bool CL16Encoder::Encode(const uint8_t* pcm, uint32_t bytes, std::vector<uint8_t>& out) {
    const size_t at = out.size();
    out.resize(at + (bytes & ~1u));
    for (uint32_t i = 0; i + 1 < bytes; i += 2) {
        out[at + i] = pcm[i + 1];
        out[at + i + 1] = pcm[i];
    }
    return true;
}
