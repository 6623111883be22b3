#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Writes the fields of an H.264 RBSP: fixed-width fields MSB first, Exp-Golomb codes, the
// trailing bits; and turns an RBSP into a NAL payload (emulation prevention).
class CAVCBitWriter {
public:
    void U(int bits, uint32_t value);
    void Ue(uint32_t value);
    void Se(int32_t value);
    void Flag(bool value) { U(1, value ? 1u : 0u); }
    // rbsp_trailing_bits: a one, then zeros up to the byte boundary.
    void TrailingBits();

    const std::vector<uint8_t>& Bytes() const { return bytes_; }
    size_t BitPosition() const { return pos_; }

    // A NAL payload from an RBSP: 0x03 before every 0x00–0x03 byte that follows two zero
    // bytes, and after a final zero byte (so that no start code can appear inside).
    static void Escape(const uint8_t* rbsp, size_t size, std::vector<uint8_t>& out);

private:
    std::vector<uint8_t> bytes_;
    size_t pos_ = 0; // bits written
};
