#pragma once

// Small helpers for tests that check what we produce with ffmpeg/ffprobe.

#include "TestTools.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace mediatools {

// A fresh folder under the temporary directory, removed with the object.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ovtestXXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ec);
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

using testtools::Shell;

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Interleaved stereo S16LE: a sine of `hz` at amplitude `amp` (0..1), starting at `first`.
inline void Sine(uint8_t* dst, uint32_t frames, uint64_t first, double hz, uint32_t rate,
                 double amp) {
    for (uint32_t i = 0; i < frames; ++i) {
        const double v = amp * 32767.0 * std::sin(2.0 * M_PI * hz * double(first + i) / rate);
        const auto s = static_cast<int16_t>(std::lround(v));
        for (int c = 0; c < 2; ++c) {
            dst[4 * i + 2 * c] = static_cast<uint8_t>(s & 0xFF);
            dst[4 * i + 2 * c + 1] = static_cast<uint8_t>((s >> 8) & 0xFF);
        }
    }
}

using testtools::ToneShare;

} // namespace mediatools
