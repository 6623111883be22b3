#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The picture a stream shows while the screen is not available: the shipped placeholder (one
// H.264 access unit) decoded once, then drawn at whatever size a stream has, so that the
// stream's own encoder codes it and the decoder at the other end never sees a second
// picture size. A missing or unreadable file leaves a plain dark picture of the same colour.
class CPlaceholderPicture {
public:
    // The picture's dark background (BT.601 studio range): the bars around a picture of
    // another shape, and the whole picture when the file gives none.
    static constexpr uint8_t kBackgroundY = 53;
    static constexpr uint8_t kBackgroundU = 136;
    static constexpr uint8_t kBackgroundV = 124;

    explicit CPlaceholderPicture(const std::string& path);

    // True when the file decoded to a picture.
    bool Loaded() const { return !i420_.empty(); }
    uint32_t Width() const { return width_; }
    uint32_t Height() const { return height_; }

    // The picture as I420 (planes packed) of width × height, both even and non-zero: scaled
    // to fit with its shape kept, centred on the background.
    void Render(uint32_t width, uint32_t height, std::vector<uint8_t>& i420) const;

private:
    bool Decode(const std::vector<uint8_t>& unit);

    uint32_t width_ = 0;
    uint32_t height_ = 0;
    std::vector<uint8_t> i420_; // the decoded picture, planes packed; empty: none
};
