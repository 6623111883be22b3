#pragma once

// Real H.264 for muxer tests: libx264 access units of a moving gradient, Annex B, each
// starting with its delimiter, parameter sets repeated.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <x264.h>

namespace h264units {

using X264Ptr = std::unique_ptr<x264_t, decltype(&x264_encoder_close)>;

// Annex B access units of a moving gradient, each starting with its delimiter.
inline std::vector<std::vector<uint8_t>> Make(int width, int height, int frames) {
    x264_param_t param;
    x264_param_default_preset(&param, "veryfast", "zerolatency");
    param.i_width = width;
    param.i_height = height;
    param.i_fps_num = 30;
    param.i_fps_den = 1;
    param.i_csp = X264_CSP_I420;
    param.b_aud = 1;
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    param.i_threads = 1;
    param.i_log_level = X264_LOG_NONE;
    x264_param_apply_profile(&param, "baseline");
    X264Ptr enc(x264_encoder_open(&param), &x264_encoder_close);
    std::vector<std::vector<uint8_t>> units;
    if (!enc) {
        return units;
    }
    x264_picture_t pic;
    x264_picture_alloc(&pic, X264_CSP_I420, width, height);
    for (int f = 0; f < frames; ++f) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                pic.img.plane[0][y * pic.img.i_stride[0] + x] = static_cast<uint8_t>(x + y + 4 * f);
            }
        }
        for (int p = 1; p < 3; ++p) {
            std::memset(pic.img.plane[p], 128 + 2 * f * (p == 1 ? 1 : -1),
                        pic.img.i_stride[p] * height / 2);
        }
        pic.i_pts = f;
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t out;
        const int bytes = x264_encoder_encode(enc.get(), &nals, &count, &pic, &out);
        if (bytes > 0) {
            units.emplace_back(nals[0].p_payload, nals[0].p_payload + bytes);
        }
    }
    x264_picture_clean(&pic);
    return units;
}

} // namespace h264units
