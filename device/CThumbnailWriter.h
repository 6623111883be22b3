#pragma once

#include "platform/x11/ScreenSnapshot.h"

#include <string>

// Writes a screen picture as a JPEG at a quarter of its width and height. The file is
// replaced whole (written beside it, then renamed), so a failure leaves the previous one.
class CThumbnailWriter {
public:
    static constexpr int kQuality = 75; // the usual default of JPEG encoders
    static constexpr int kDivisor = 4;  // the picture's width and height are divided by it

    // False on any failure (picture too small, encoder error, file not writable).
    static bool Write(const ScreenImage& image, const std::string& path);
};
