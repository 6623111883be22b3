/*
 * Reads an RBSP bit by bit through one bit counter, `pos_`. U reads MSB first, and Ue, Se and Flag
 * are built on it. A read past the end sets a failure flag that stays set.
 */
#include "encoding/CAVCBitReader.h"

uint32_t CAVCBitReader::U(int bits) {
    uint32_t value = 0;
    for (int i = 0; i < bits; ++i) {
        if (pos_ >= size_ * 8) {
            failed_ = true;
            return 0;
        }
        // At bit position 10 this reads byte 1, shifted right by 7 − 2 = 5.
        const uint32_t bit = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
        value = (value << 1) | bit;
        ++pos_;
    }
    return value;
}

uint32_t CAVCBitReader::Ue() {
    int zeros = 0;
    // A read past the end returns 0, so only the `failed_` test ends this loop there.
    while (!failed_ && U(1) == 0) {
        // 32 leading zeros would not fit the value; no field we read is that long.
        if (++zeros > 31) {
            failed_ = true;
        }
    }
    if (failed_) {
        return 0;
    }
    // For the bits 00111: two zeros, suffix 11 = 3, giving (1 << 2) − 1 + 3 = 6.
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + U(zeros));
}

int32_t CAVCBitReader::Se() {
    const uint32_t k = Ue();
    // 1, 2, 3, 4 ... code +1, -1, +2, -2 ...
    const int32_t magnitude = static_cast<int32_t>((k + 1) / 2);
    // k = 3 gives magnitude 2, odd, so +2; k = 4 gives magnitude 2, even, so −2.
    return (k & 1u) != 0 ? magnitude : -magnitude;
}

void CAVCBitReader::Skip(size_t bits) {
    if (pos_ + bits > size_ * 8) {
        failed_ = true;
        pos_ = size_ * 8;
        return;
    }
    pos_ += bits;
}

std::vector<uint8_t> CAVCBitReader::Unescape(const uint8_t* payload, size_t size) {
    std::vector<uint8_t> rbsp;
    rbsp.reserve(size);
    int zeros = 0;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = payload[i];
        // The zero count covers kept bytes only, so 00 00 03 00 becomes 00 00 00.
        if (zeros >= 2 && b == 0x03) {
            zeros = 0;
            continue;
        }
        rbsp.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return rbsp;
}
