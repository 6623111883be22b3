/*
 * Appends bits MSB first to `bytes_`. A new zero byte is added whenever `pos_` reaches a byte
 * boundary, and Ue, Se and TrailingBits all write through U.
 */
#include "encoding/CAVCBitWriter.h"

void CAVCBitWriter::U(int bits, uint32_t value) {
    for (int i = bits - 1; i >= 0; --i) {
        // Keeps `bytes_` at exactly ceil(`pos_` / 8) bytes.
        if (pos_ % 8 == 0) {
            bytes_.push_back(0);
        }
        if (((value >> i) & 1u) != 0) {
            bytes_.back() |= static_cast<uint8_t>(0x80u >> (pos_ % 8));
        }
        ++pos_;
    }
}

void CAVCBitWriter::Ue(uint32_t value) {
    // 64 bits, so 0xFFFFFFFF + 1 cannot overflow. For value 4: coded = 5 (101), bits = 2, written
    // as 00101.
    const uint64_t coded = uint64_t{value} + 1;
    int bits = 0;
    while ((coded >> bits) > 1) {
        ++bits;
    }
    U(bits, 0);
    // The value plus one in bits + 1 bits: its leading one ends the zero prefix.
    for (int i = bits; i >= 0; --i) {
        U(1, static_cast<uint32_t>((coded >> i) & 1u));
    }
}

void CAVCBitWriter::Se(int32_t value) {
    const int64_t v = value;
    // Done in 64 bits so that INT32_MIN does not overflow. Examples: 2 maps to 3, −2 maps to 4.
    Ue(static_cast<uint32_t>(v > 0 ? 2 * v - 1 : -2 * v));
}

void CAVCBitWriter::TrailingBits() {
    U(1, 1);
    while (pos_ % 8 != 0) {
        U(1, 0);
    }
}

void CAVCBitWriter::Escape(const uint8_t* rbsp, size_t size, std::vector<uint8_t>& out) {
    out.reserve(out.size() + size + size / 64 + 1);
    int zeros = 0;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = rbsp[i];
        // For example, 00 00 01 is written as 00 00 03 01.
        if (zeros >= 2 && b <= 0x03) {
            out.push_back(0x03);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    if (size != 0 && rbsp[size - 1] == 0) {
        out.push_back(0x03);
    }
}
