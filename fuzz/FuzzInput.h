#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

// Takes typed pieces off the front of a fuzzer's input; past its end everything is 0 or
// empty, so every input is a valid run.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint32_t U32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v = (v << 8) | Byte();
        }
        return v;
    }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // Up to `max` bytes, ended early by a 0 byte (which is consumed).
    std::string Text(size_t max) {
        std::string s;
        while (pos_ < size_ && s.size() < max) {
            const char c = static_cast<char>(data_[pos_++]);
            if (c == '\0') {
                break;
            }
            s.push_back(c);
        }
        return s;
    }
    std::string Rest() {
        std::string s(reinterpret_cast<const char*>(data_ + pos_), size_ - pos_);
        pos_ = size_;
        return s;
    }
    bool Empty() const { return pos_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// A broken invariant: abort, so the fuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            __builtin_trap();                                                                      \
        }                                                                                          \
    } while (0)
