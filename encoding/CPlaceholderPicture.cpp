/*
 * Loads a single H.264 access unit from a file, decodes it once with libavcodec into a packed I420
 * buffer, and draws it at any requested size. The constructor reads the file and calls Decode. Any
 * failure empties the picture, so Loaded is false and Render fills the whole frame with the
 * background colour instead.
 */
#include "encoding/CPlaceholderPicture.h"

#include "encoding/I420Fit.h"
#include "media/I420.h"
#include "platform/DebugOutput.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace {

// The shipped picture is a few hundred kilobytes; anything past this is not ours.
constexpr std::streamsize kMaxFileBytes = 16 << 20;

// Each closer hands its pointer to the libav free function, so Decode releases context, frame and
// packet on every return path.
struct ContextCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

} // namespace

CPlaceholderPicture::CPlaceholderPicture(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        DebugOutput("Placeholder picture missing\n");
        return;
    }
    std::vector<uint8_t> unit;
    // Reads at most kMaxFileBytes, then gcount trims the buffer to what was actually read, so a
    // longer file is cut short.
    unit.resize(static_cast<size_t>(kMaxFileBytes));
    file.read(reinterpret_cast<char*>(unit.data()), kMaxFileBytes);
    unit.resize(static_cast<size_t>(file.gcount()));
    if (unit.empty() || !Decode(unit)) {
        DebugOutput("Placeholder picture unreadable\n");
        // Clearing both keeps Loaded false and the size at zero, whatever Decode had already set.
        i420_.clear();
        width_ = height_ = 0;
    }
}

bool CPlaceholderPicture::Decode(const std::vector<uint8_t>& unit) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        return false;
    }
    std::unique_ptr<AVCodecContext, ContextCloser> context(avcodec_alloc_context3(codec));
    std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
    if (!context || !frame || !packet || avcodec_open2(context.get(), codec, nullptr) < 0 ||
        av_new_packet(packet.get(), static_cast<int>(unit.size())) < 0) {
        return false;
    }
    std::memcpy(packet->data, unit.data(), unit.size());
    // One access unit, then the end: the decoder hands out its one picture.
    if (avcodec_send_packet(context.get(), packet.get()) < 0 ||
        avcodec_send_packet(context.get(), nullptr) < 0 ||
        avcodec_receive_frame(context.get(), frame.get()) < 0) {
        return false;
    }
    const AVFrame& f = *frame;
    // Only 8-bit planar 4:2:0 is copied; a side of at least 2 keeps the even rounding below from
    // reaching zero.
    if (f.format != AV_PIX_FMT_YUV420P || f.width < 2 || f.height < 2 ||
        static_cast<uint64_t>(f.width) > kMaxFrameSide ||
        static_cast<uint64_t>(f.height) > kMaxFrameSide) {
        return false;
    }
    // Odd sides lose their last column or row so the chroma planes are exactly half: 641×481
    // becomes 640×480 with 320×240 chroma.
    width_ = static_cast<uint32_t>(f.width) & ~1u;
    height_ = static_cast<uint32_t>(f.height) & ~1u;
    i420_.resize(I420FrameBytes(width_, height_));
    uint8_t* out = i420_.data();
    // Rows are copied one at a time because linesize may be wider than the visible width; the
    // planes land packed as Y, then U, then V.
    for (int plane = 0; plane < 3; ++plane) {
        const uint32_t w = plane == 0 ? width_ : width_ / 2;
        const uint32_t h = plane == 0 ? height_ : height_ / 2;
        for (uint32_t row = 0; row < h; ++row) {
            std::memcpy(out, f.data[plane] + static_cast<ptrdiff_t>(row) * f.linesize[plane], w);
            out += w;
        }
    }
    return true;
}

void CPlaceholderPicture::Render(uint32_t width, uint32_t height,
                                 std::vector<uint8_t>& i420) const {
    i420.resize(I420FrameBytes(width, height));
    if (!Loaded()) {
        // For 640×480 this fills 307200 luma bytes and 76800 bytes for each chroma plane.
        const size_t luma = static_cast<size_t>(width) * height;
        const size_t chroma = static_cast<size_t>(width / 2) * (height / 2);
        std::memset(i420.data(), kBackgroundY, luma);
        std::memset(i420.data() + luma, kBackgroundU, chroma);
        std::memset(i420.data() + luma + chroma, kBackgroundV, chroma);
        return;
    }
    FitI420(i420_.data(), width_, height_, i420.data(), width, height, kBackgroundY, kBackgroundU,
            kBackgroundV);
}
