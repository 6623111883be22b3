#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Reads the fields of an H.264 RBSP (emulation prevention already removed): fixed-width
// fields MSB first and Exp-Golomb codes. Reading past the end sets Failed() and yields 0,
// so a parser can read a whole header and check once.
class CAVCBitReader {
public:
    CAVCBitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint32_t U(int bits);
    uint32_t Ue();
    int32_t Se();
    bool Flag() { return U(1) != 0; }
    void Skip(size_t bits);

    size_t BitPosition() const { return pos_; }
    bool Failed() const { return failed_; }

    // The RBSP of a NAL unit's payload: every 0x03 that follows two zero bytes dropped.
    static std::vector<uint8_t> Unescape(const uint8_t* payload, size_t size);

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0; // bits read
    bool failed_ = false;
};
