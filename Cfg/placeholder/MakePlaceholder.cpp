// Makes FullScreen.vid: one H.264 access unit (delimiter, SPS, PPS, IDR picture) that a
// decoder can show on its own. The pipeline decodes it once and shows it, drawn at each
// stream's own size and coded by that stream's encoder, while video is off or the screen is
// not available, so it should read plainly as "paused": a pause sign and the word below it
// on a dark background (whose middle colour fills the bars of a stream of another shape).
//
// Usage: ov_make_placeholder OUTPUT_FILE

#include "encoding/CAVCCodec.h"

#include <libyuv/convert.h>
extern "C" {
#include <x264.h>
}

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// 5 × 7 block letters, one row per byte, bit 4 leftmost.
struct Glyph {
    char c;
    uint8_t rows[7];
};
constexpr Glyph kGlyphs[] = {
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'D', {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}},
};

// BGRA canvas, the capture's pixel layout.
class Canvas {
public:
    Canvas() : px_(static_cast<size_t>(kWidth) * kHeight * 4) {}
    void Set(int x, int y, uint8_t r, uint8_t g, uint8_t b) {
        if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) {
            return;
        }
        uint8_t* p = &px_[(static_cast<size_t>(y) * kWidth + x) * 4];
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 255;
    }
    void Rect(int x0, int y0, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
        for (int y = y0; y < y0 + h; ++y) {
            for (int x = x0; x < x0 + w; ++x) {
                Set(x, y, r, g, b);
            }
        }
    }
    const uint8_t* Data() const { return px_.data(); }

private:
    std::vector<uint8_t> px_;
};

void Draw(Canvas& c) {
    // Background: a calm vertical gradient, dark slate.
    for (int y = 0; y < kHeight; ++y) {
        const uint8_t r = static_cast<uint8_t>(28 + 16 * y / kHeight);
        const uint8_t g = static_cast<uint8_t>(34 + 18 * y / kHeight);
        const uint8_t b = static_cast<uint8_t>(48 + 22 * y / kHeight);
        c.Rect(0, y, kWidth, 1, r, g, b);
    }
    // A light disc with the pause sign cut out of it.
    const int cx = kWidth / 2;
    const int cy = kHeight / 2 - 90;
    const int radius = 190;
    for (int y = cy - radius; y <= cy + radius; ++y) {
        for (int x = cx - radius; x <= cx + radius; ++x) {
            const double d = std::hypot(x - cx, y - cy);
            if (d <= radius) {
                c.Set(x, y, 225, 228, 235);
            }
        }
    }
    const int barW = 58;
    const int barH = 200;
    const int gap = 52;
    c.Rect(cx - gap / 2 - barW, cy - barH / 2, barW, barH, 40, 48, 66);
    c.Rect(cx + gap / 2, cy - barH / 2, barW, barH, 40, 48, 66);

    // "PAUSED" beneath it.
    const char* word = "PAUSED";
    const int scale = 14;
    const int advance = 6 * scale;
    const int textW = static_cast<int>(std::strlen(word)) * advance - scale;
    int x = cx - textW / 2;
    const int y = cy + radius + 80;
    for (const char* p = word; *p != '\0'; ++p, x += advance) {
        for (const Glyph& gl : kGlyphs) {
            if (gl.c != *p) {
                continue;
            }
            for (int row = 0; row < 7; ++row) {
                for (int col = 0; col < 5; ++col) {
                    if (gl.rows[row] & (0x10 >> col)) {
                        c.Rect(x + col * scale, y + row * scale, scale, scale, 225, 228, 235);
                    }
                }
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FILE\n", argv[0]);
        return 2;
    }
    Canvas canvas;
    Draw(canvas);

    std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
    uint8_t* y = frame.data();
    uint8_t* u = y + kWidth * kHeight;
    uint8_t* v = u + (kWidth / 2) * (kHeight / 2);
    libyuv::ARGBToI420(canvas.Data(), kWidth * 4, y, kWidth, u, kWidth / 2, v, kWidth / 2, kWidth,
                       kHeight);

    // The live adapter's settings (profile, level, delimiters, colour description), but a
    // constant quality instead of the live bit rate: one crisp picture, sent rarely.
    x264_param_t param;
    if (!CAVCCodec::FillEncoderParams(param, kWidth, kHeight, 30, 4000000, 1)) {
        std::fprintf(stderr, "x264 rejected the settings\n");
        return 1;
    }
    param.rc.i_rc_method = X264_RC_CRF;
    param.rc.f_rf_constant = 18;
    param.rc.i_vbv_max_bitrate = 0;
    param.rc.i_vbv_buffer_size = 0;
    param.i_threads = 1;
    x264_t* encoder = x264_encoder_open(&param);
    if (encoder == nullptr) {
        std::fprintf(stderr, "x264 could not be opened\n");
        return 1;
    }
    x264_picture_t pic;
    x264_picture_init(&pic);
    pic.img.i_csp = X264_CSP_I420;
    pic.img.i_plane = 3;
    pic.img.plane[0] = y;
    pic.img.plane[1] = u;
    pic.img.plane[2] = v;
    pic.img.i_stride[0] = kWidth;
    pic.img.i_stride[1] = pic.img.i_stride[2] = kWidth / 2;
    pic.i_type = X264_TYPE_IDR;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(encoder, &nals, &count, &pic, &out);
    if (size <= 0) {
        std::fprintf(stderr, "x264 produced no access unit\n");
        x264_encoder_close(encoder);
        return 1;
    }
    std::FILE* f = std::fopen(argv[1], "wb");
    const bool ok =
        f != nullptr && std::fwrite(nals[0].p_payload, 1, size, f) == static_cast<size_t>(size);
    if (f != nullptr && std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        x264_encoder_close(encoder);
        return 1;
    }
    x264_encoder_close(encoder);
    if (!ok) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
